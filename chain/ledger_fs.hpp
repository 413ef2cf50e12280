#pragma once
// Small file-system steps the file ledger and the identity folder share: whole-file flock locks on
// O_CLOEXEC descriptors and the atomic replace. Failures are the errno of the step that failed.
#include <filesystem>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace tessary::chain::fs {

enum class LockMode { Shared, Exclusive };

// A held whole-file lock; released and closed on destruction (an unlock failure is ignored).
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

struct LockFailure {
  bool opening = false;  // true: the open failed; false: the lock itself failed
  int err = 0;
};

// Opens the file for writing (creating it), then waits until the lock is granted.
Result<FileLock, LockFailure> lock_file(const std::filesystem::path& path, LockMode mode);

// The whole file, or none when it does not exist.
Result<std::optional<Bytes>, int> read_file(const std::filesystem::path& path);

// Writes all of `data`, retrying short writes and interruptions.
Status<int> write_all(int fd, BytesView data);

// Creates the folder and any missing parents.
Status<int> create_dirs(const std::filesystem::path& dir);

struct ReplaceFailure {
  bool replacing = false;  // false: writing or flushing the temporary file; true: the rename or the folder flush
  int err = 0;
};

// Writes `data` to `tmp` (mode 0600, created or emptied), flushes it, renames it over `target` and
// flushes the folder, so a reader sees the old file or the new one, never a part.
Status<ReplaceFailure> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                    BytesView data);

}  // namespace tessary::chain::fs
