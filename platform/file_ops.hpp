#pragma once
// The file-system calls the stand-ins make, behind one seam so tests can make any step fail
// (running as root, chmod alone cannot provoke "permission denied").
// Each call mirrors its POSIX namesake: -1 with errno set on failure.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace tessary::platform {

class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
  virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int flock(int fd, int op) = 0;
  virtual uid_t geteuid() = 0;
};

// The real calls.
FileOps& system_file_ops();

// Closes its descriptor through the FileOps that opened it.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(FileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : ops_(o.ops_), fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now and gives close's own result (0, or -1 with errno).
  int close() noexcept;
  void reset() noexcept { (void)close(); }

 private:
  FileOps* ops_ = nullptr;
  int fd_ = -1;
};

}  // namespace tessary::platform
