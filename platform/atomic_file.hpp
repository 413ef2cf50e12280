#pragma once
// Whole-file reads, and the one way files are replaced: a temporary file (mode 0600) is written,
// fsynced, renamed over the final name, and then the folder is fsynced so the rename itself is durable.
#include <filesystem>
#include <string_view>

#include "base/bytes.hpp"
#include "base/io_kind.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/file_ops.hpp"

namespace tessary::platform {

struct WriteFailure {
  enum class Step {
    Create,   // creating or truncating the temporary file
    Write,    // writing its bytes
    Flush,    // fsync of the temporary file, or of the folder after the rename
    Replace,  // rename over the final name
  };
  Step step = Step::Create;
  IoKind kind = IoKind::Other;
  bool operator==(const WriteFailure&) const = default;
};

// Until the rename, a failure leaves the final file untouched; the temporary file is not removed.
Status<WriteFailure> write_file_atomically(const std::filesystem::path& folder, std::string_view final_name,
                                           std::string_view temporary_name, BytesView bytes,
                                           FileOps& ops = system_file_ops());

struct ReadFailure {
  enum class Step { Open, Read };
  Step step = Step::Open;
  IoKind kind = IoKind::Other;
  bool operator==(const ReadFailure&) const = default;
};

// Reads a whole file into a wiping buffer; growing it leaves no stray copies behind.
Result<SecretBytes, ReadFailure> read_whole_file(const std::filesystem::path& path, FileOps& ops = system_file_ops());
// The same for files that hold nothing secret.
Result<Bytes, ReadFailure> read_plain_file(const std::filesystem::path& path, FileOps& ops = system_file_ops());

}  // namespace tessary::platform
