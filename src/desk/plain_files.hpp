#pragma once
// The shell's small plain files in the profile folder (`address`, `desktop-format`, `starter-funds`
// and the notice lists). Each is replaced through a temporary file and a rename, so a kill mid-write
// leaves the old content rather than an empty or partial file.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_kind.hpp"
#include "base/result.hpp"
#include "platform/file_ops.hpp"

namespace tessary::desk {

inline constexpr std::string_view kAddressFile = "address";
inline constexpr std::string_view kFormatFile = "desktop-format";
inline constexpr std::string_view kStarterFundsFile = "starter-funds";
inline constexpr std::string_view kStartedHereList = "started-here";
inline constexpr std::string_view kUnsentList = "unsent-notices";
inline constexpr std::string_view kDesktopFormat = "2";

// "<name>.tmp": a name an unfinished profile may hold.
Status<IoKind> write_plain_file(const std::filesystem::path& folder, std::string_view name, std::string_view content,
                                platform::FileOps& ops = platform::system_file_ops());
// The whole file as bytes; InvalidData when `utf8` is asked and the bytes are not UTF-8.
Result<std::string, IoKind> read_plain_file(const std::filesystem::path& path, bool utf8 = false);
// Any failure to look the entry up counts as absent.
bool entry_exists(const std::filesystem::path& path) noexcept;
// Whether the entry is there, without following a final link; only "no such entry" is false, and
// any other failure of the lookup is its kind.
Result<bool, IoKind> look_up_entry(const std::filesystem::path& path, platform::FileOps& ops);
// "step: short description of the kind".
std::string io_text(std::string_view step, IoKind kind);

}  // namespace tessary::desk
