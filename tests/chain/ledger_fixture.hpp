#pragma once
// Shared by the ledger and identity tests: a fresh temporary folder, raw file helpers that bypass the
// code under test, and a FileOps that forwards to the real calls but can tear or fail chosen steps.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "platform/file_ops.hpp"
#include "tools/forwarding_file_ops.hpp"
#include "tools/temp_dir.hpp"

namespace tessary::chain::testing {

using tessary::test_support::read_raw;
using tessary::test_support::TempDir;
using tessary::test_support::write_raw;

inline std::string read_text(const std::filesystem::path& p) {
  const Bytes b = read_raw(p);
  return std::string(b.begin(), b.end());
}

// Forwards to the real calls. For descriptors opened on a path ending in `target` it can write only
// part of a buffer and then fail (a disk filling up mid-record), or fail fsync or rename, and it
// logs the calls it sees so tests can check their order.
class ScriptedFileOps final : public tools::ForwardingFileOps {
 public:
  std::string target;
  std::size_t tear_after = 0;  // bytes written before writes fail; 0 = never tear
  int write_error = 0;         // errno for the failing write
  int fsync_error = 0;         // errno for fsync of the target
  int rename_error = 0;        // errno for a rename onto the target
  std::vector<std::string> log;

  int open(const char* path, int flags, mode_t mode) override {
    const int fd = real().open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  ssize_t write(int fd, const void* buf, std::size_t n) override {
    if (is_target(fd) && write_error != 0) {
      if (written_ >= tear_after) {
        errno = write_error;
        return -1;
      }
      n = std::min(n, tear_after - written_);
      const ssize_t done = real().write(fd, buf, n);
      if (done > 0) written_ += static_cast<std::size_t>(done);
      return done;
    }
    return real().write(fd, buf, n);
  }
  int fsync(int fd) override {
    log.push_back("fsync " + name_of(fd));
    if (is_target(fd) && fsync_error != 0) {
      errno = fsync_error;
      return -1;
    }
    return real().fsync(fd);
  }
  int close(int fd) override {
    paths_.erase(fd);
    return real().close(fd);
  }
  int rename(const char* from, const char* to) override {
    log.push_back("rename " + std::filesystem::path(from).filename().string() + " " +
                  std::filesystem::path(to).filename().string());
    if (ends_with(to, target) && rename_error != 0) {
      errno = rename_error;
      return -1;
    }
    return real().rename(from, to);
  }

 private:
  static bool ends_with(const std::string& s, const std::string& suffix) {
    return !suffix.empty() && s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  bool is_target(int fd) const {
    auto it = paths_.find(fd);
    return it != paths_.end() && ends_with(it->second, target);
  }
  std::string name_of(int fd) const {
    auto it = paths_.find(fd);
    return it == paths_.end() ? "?" : std::filesystem::path(it->second).filename().string();
  }

  std::map<int, std::string> paths_;
  std::size_t written_ = 0;
};

}  // namespace tessary::chain::testing
