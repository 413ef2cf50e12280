#pragma once
// Whole-file locks with flock(2) on O_CLOEXEC descriptors. Never fcntl record locks: those belong to
// the process, and closing any other descriptor of the same file would drop them.
#include <filesystem>

#include "base/io_kind.hpp"
#include "base/result.hpp"
#include "platform/file_ops.hpp"

namespace tessary::platform {

enum class LockMode { Shared, Exclusive };
enum class LockWait { Block, NoWait };

struct LockFailure {
  enum class Step { Open, Lock };
  Step step = Step::Open;
  IoKind kind = IoKind::Other;
  // Lock only: another holder has it and NoWait was asked.
  bool held_elsewhere = false;
  bool operator==(const LockFailure&) const = default;
};

// Holds a lock until destroyed; the lock goes with the descriptor.
class FileLock {
 public:
  FileLock() = default;
  // Opens the file for writing without truncating it (creating it when `create`), then locks it.
  static Result<FileLock, LockFailure> acquire(const std::filesystem::path& path, LockMode mode, LockWait wait,
                                               bool create, FileOps& ops = system_file_ops());

  bool held() const noexcept { return static_cast<bool>(fd_); }
  void release() noexcept { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tessary::platform
