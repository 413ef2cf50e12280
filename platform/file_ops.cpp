/*
 * Supplies the real FileOps, which forwards each call straight to the matching system call, and
 * UniqueFd's close.
 */
#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tessary::platform {
namespace {

class SystemFileOps final : public FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t read(int fd, void* buf, std::size_t n) override { return ::read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, std::size_t n) override { return ::write(fd, buf, n); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(const char* from, const char* to) override { return std::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int flock(int fd, int op) override { return ::flock(fd, op); }
  uid_t geteuid() override { return ::geteuid(); }
};

}  // namespace

FileOps& system_file_ops() {
  // A single function-local static, created on first use and shared by every caller that relies on
  // the default argument.
  static SystemFileOps ops;
  return ops;
}

int UniqueFd::close() noexcept {
  // A descriptor that is already closed, or was never given one, returns 0. This makes repeated
  // calls from reset and the destructor harmless.
  if (fd_ < 0 || ops_ == nullptr) return 0;
  const int fd = fd_;
  // The descriptor is marked closed before close runs, so even a failed close is never retried on
  // a number that may already have been reused.
  fd_ = -1;
  return ops_->close(fd);
}

}  // namespace tessary::platform
