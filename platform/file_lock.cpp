/*
 * Acquires a whole-file flock through FileOps and hands the descriptor to the FileLock. The lock
 * lasts exactly as long as that descriptor stays open.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tessary::platform {

Result<FileLock, LockFailure> FileLock::acquire(const std::filesystem::path& path, LockMode mode, LockWait wait,
                                                bool create, FileOps& ops) {
  // Opened write-only and without O_TRUNC, so taking the lock never changes the file's contents.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0);
  const int raw = ops.open(path.c_str(), flags, 0600);
  if (raw < 0) return unexpected(LockFailure{LockFailure::Step::Open, io_kind_from_errno(errno), false});
  UniqueFd fd(ops, raw);

  int op = mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
  if (wait == LockWait::NoWait) op |= LOCK_NB;
  for (;;) {
    if (ops.flock(fd.get(), op) == 0) return FileLock(std::move(fd));
    const int err = errno;
    if (err == EINTR) continue;
    // held_elsewhere is set only for EWOULDBLOCK under NoWait. Any other lock error is a plain
    // Lock failure.
    const bool held = err == EWOULDBLOCK && wait == LockWait::NoWait;
    return unexpected(LockFailure{LockFailure::Step::Lock, io_kind_from_errno(err), held});
  }
}

}  // namespace tessary::platform
