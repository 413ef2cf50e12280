/*
 * Low-level POSIX file helpers for the file ledger: advisory locks held by an owning FileLock,
 * whole-file reads that tell a missing file from a failure, complete writes retried across short
 * writes and interrupts, and atomic replacement by writing, syncing and renaming. Errors come back
 * as raw errno values, or as LockFailure and ReplaceFailure, whose flag tells which stage failed.
 */
#include "chain/ledger_fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessary::chain::fs {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Releases any lock this object already holds before taking over the other descriptor; the
    // self-check stops a self-move from closing its own descriptor.
    this->~FileLock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<FileLock, LockFailure> lock_file(const std::filesystem::path& path, LockMode mode) {
  // Opened for writing and created when absent, so the lock file need not exist beforehand; its
  // contents are never read or written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return unexpected(LockFailure{true, errno});
  // Owned at once, so the descriptor is closed if flock fails below.
  FileLock lock(fd);
  const int op = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return unexpected(LockFailure{false, errno});
  }
  return lock;
}

Result<std::optional<Bytes>, int> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A missing file is a success with an empty optional, which is distinct from an existing empty
    // file (an optional holding empty Bytes).
    if (errno == ENOENT) return std::optional<Bytes>{};
    return unexpected(errno);
  }
  Bytes out;
  struct stat st {};
  // The size is only a reservation hint; the loop reads to end of file, so a file that changes
  // size is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return std::optional<Bytes>{std::move(out)};
}

Status<int> write_all(int fd, BytesView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    // A zero-byte write would make this loop spin forever, so it is reported as EIO.
    if (n == 0) return unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status<int> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(ec.value());
  return {};
}

namespace {

Status<int> sync_dir(const std::filesystem::path& dir) {
  // A target given as a bare file name has an empty parent path, which means the current
  // directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return unexpected(err);
  return {};
}

}  // namespace

Status<ReplaceFailure> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                    BytesView data) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return unexpected(ReplaceFailure{false, errno});
  auto written = write_all(fd, data);
  // The first error is kept: a later fsync or close failure does not replace one recorded earlier.
  if (written && ::fsync(fd) != 0) written = unexpected(errno);
  if (::close(fd) != 0 && written) written = unexpected(errno);
  if (!written) return unexpected(ReplaceFailure{false, written.error()});
  // Errors from here on set the flag, because the target may already point at the new file; the
  // directory sync makes the rename durable.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return unexpected(ReplaceFailure{true, errno});
  if (auto s = sync_dir(target.parent_path()); !s) return unexpected(ReplaceFailure{true, s.error()});
  return {};
}

}  // namespace tessary::chain::fs
