#pragma once
// Restricts a folder to its owner without child processes: the folder must belong to this user, and
// its mode becomes 0700, checked afterwards because some file systems ignore chmod.
#include <filesystem>

#include "base/io_kind.hpp"
#include "base/result.hpp"
#include "platform/file_ops.hpp"

namespace tessary::platform {

struct ProtectFailure {
  enum class Step {
    Open,          // opening the folder (O_DIRECTORY|O_NOFOLLOW)
    Stat,          // its owner or mode could not be read
    ForeignOwner,  // another user owns it
    Chmod,         // fchmod refused
    ModeIgnored,   // fchmod succeeded but the mode is not 0700
  };
  Step step = Step::Open;
  IoKind kind = IoKind::Other;  // Open and Chmod
  bool operator==(const ProtectFailure&) const = default;
};

Status<ProtectFailure> restrict_folder_to_owner(const std::filesystem::path& folder, FileOps& ops = system_file_ops());

}  // namespace tessary::platform
