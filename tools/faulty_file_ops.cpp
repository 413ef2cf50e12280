/*
 * Wraps the system file operations so that chosen calls fail with a chosen errno. fail() adds a
 * rule, and every call first goes through fires(), which counts it and checks the rules before
 * passing through to platform::system_file_ops(). Calls on a descriptor are matched by the path it
 * was opened with, kept in paths_ from open until close. fstat can also report a set owner and set
 * permission bits.
 */
#include "tools/faulty_file_ops.hpp"

#include <cerrno>

namespace tessary::tools {

void FaultyFileOps::fail(FileCall call, int err, std::string path_suffix, int nth) {
  rules_.push_back(Rule{call, err, std::move(path_suffix), nth});
}

int FaultyFileOps::calls(FileCall call) const {
  auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

// A rule matches when its call is the same and its suffix, if any, ends the path. Each match bumps
// the rule's seen count, and the rule fires only on the match where seen equals nth: nth 2 fails
// the second matching call but not the first or third. The first rule that fires returns at once,
// so later rules do not count that call.
bool FaultyFileOps::fires(FileCall call, const std::string& path, int* err) {
  ++counts_[call];
  for (auto& r : rules_) {
    if (r.call != call) continue;
    if (!r.suffix.empty() && (path.size() < r.suffix.size() ||
                              path.compare(path.size() - r.suffix.size(), r.suffix.size(), r.suffix) != 0)) {
      continue;
    }
    if (++r.seen == r.nth) {
      *err = r.err;
      return true;
    }
  }
  return false;
}

// A descriptor not opened through this wrapper maps to an empty path, which only rules without a
// suffix can match.
std::string FaultyFileOps::path_of(int fd) const {
  auto it = paths_.find(fd);
  return it == paths_.end() ? std::string() : it->second;
}

int FaultyFileOps::open(const char* path, int flags, mode_t mode) {
  int err = 0;
  if (fires(FileCall::Open, path, &err)) {
    errno = err;
    return -1;
  }
  const int fd = platform::system_file_ops().open(path, flags, mode);
  // Only a successful open records its path.
  if (fd >= 0) paths_[fd] = path;
  return fd;
}

ssize_t FaultyFileOps::read(int fd, void* buf, std::size_t n) {
  int err = 0;
  if (fires(FileCall::Read, path_of(fd), &err)) {
    errno = err;
    return -1;
  }
  return platform::system_file_ops().read(fd, buf, n);
}

ssize_t FaultyFileOps::write(int fd, const void* buf, std::size_t n) {
  int err = 0;
  if (fires(FileCall::Write, path_of(fd), &err)) {
    // A rule with errno 0 makes write report zero bytes written with no error.
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
  return platform::system_file_ops().write(fd, buf, n);
}

int FaultyFileOps::fsync(int fd) {
  int err = 0;
  if (fires(FileCall::Fsync, path_of(fd), &err)) {
    errno = err;
    return -1;
  }
  return platform::system_file_ops().fsync(fd);
}

int FaultyFileOps::close(int fd) {
  const std::string path = path_of(fd);
  paths_.erase(fd);
  int err = 0;
  // The descriptor is released either way, as close(2) does on Linux.
  const int rc = platform::system_file_ops().close(fd);
  // The fault is checked after the real close, so a fired close still leaves the descriptor closed
  // and forgotten.
  if (fires(FileCall::Close, path, &err)) {
    errno = err;
    return -1;
  }
  return rc;
}

int FaultyFileOps::rename(const char* from, const char* to) {
  int err = 0;
  // Rules are matched against the target path, not the source.
  if (fires(FileCall::Rename, to, &err)) {
    errno = err;
    return -1;
  }
  return platform::system_file_ops().rename(from, to);
}

int FaultyFileOps::unlink(const char* path) {
  int err = 0;
  if (fires(FileCall::Unlink, path, &err)) {
    errno = err;
    return -1;
  }
  return platform::system_file_ops().unlink(path);
}

int FaultyFileOps::fstat(int fd, struct stat* st) {
  int err = 0;
  if (fires(FileCall::Fstat, path_of(fd), &err)) {
    errno = err;
    return -1;
  }
  const int rc = platform::system_file_ops().fstat(fd, st);
  if (rc == 0) {
    if (reported_owner) st->st_uid = *reported_owner;
    // Replaces the permission, setuid, setgid and sticky bits with reported_mode, keeping the
    // file-type bits.
    if (reported_mode) st->st_mode = (st->st_mode & ~mode_t{07777}) | *reported_mode;
  }
  return rc;
}

int FaultyFileOps::fchmod(int fd, mode_t mode) {
  int err = 0;
  if (fires(FileCall::Fchmod, path_of(fd), &err)) {
    errno = err;
    return -1;
  }
  return platform::system_file_ops().fchmod(fd, mode);
}

int FaultyFileOps::flock(int fd, int op) {
  int err = 0;
  if (fires(FileCall::Flock, path_of(fd), &err)) {
    errno = err;
    return -1;
  }
  return platform::system_file_ops().flock(fd, op);
}

// Never faulted and never counted.
uid_t FaultyFileOps::geteuid() { return platform::system_file_ops().geteuid(); }

}  // namespace tessary::tools
