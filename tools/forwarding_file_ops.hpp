/*
 * Passes every file and process call straight to the system FileOps from
 * platform::system_file_ops. A test double can then derive from it, override only the calls it
 * changes and leave the rest real. The class holds no state, so every instance reaches the same
 * system object.
 */
#pragma once
// A FileOps that forwards every call to the real one; test doubles override only what they change.
#include "platform/file_ops.hpp"

namespace tessary::tools {

class ForwardingFileOps : public platform::FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override { return real().open(path, flags, mode); }
  ssize_t read(int fd, void* buf, std::size_t n) override { return real().read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, std::size_t n) override { return real().write(fd, buf, n); }
  int fsync(int fd) override { return real().fsync(fd); }
  int close(int fd) override { return real().close(fd); }
  int rename(const char* from, const char* to) override { return real().rename(from, to); }
  int unlink(const char* path) override { return real().unlink(path); }
  int fstat(int fd, struct stat* st) override { return real().fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  int flock(int fd, int op) override { return real().flock(fd, op); }
  uid_t geteuid() override { return real().geteuid(); }

 protected:
  // Looked up on each call rather than stored, so a derived double needs no constructor argument.
  static platform::FileOps& real() { return platform::system_file_ops(); }
};

}  // namespace tessary::tools
