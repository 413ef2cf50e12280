#pragma once
// A FileOps that forwards to the real calls but fails chosen ones, or misreports owner and mode, so
// tests can reach failures that root cannot provoke with chmod.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.hpp"

namespace tessary::tools {

enum class FileCall { Open, Read, Write, Fsync, Close, Rename, Unlink, Fstat, Fchmod, Flock };

class FaultyFileOps final : public platform::FileOps {
 public:
  // Fails the nth call (1-based) of `call` on a path ending in `path_suffix` (empty: any path) with
  // `err`. For fd calls the path is the one the fd was opened with; a Write with err 0 writes nothing.
  void fail(FileCall call, int err, std::string path_suffix = {}, int nth = 1);
  int calls(FileCall call) const;

  std::optional<uid_t> reported_owner;  // what fstat says owns every file
  std::optional<mode_t> reported_mode;  // permission bits fstat reports, whatever fchmod did

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buf, std::size_t n) override;
  ssize_t write(int fd, const void* buf, std::size_t n) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int fstat(int fd, struct stat* st) override;
  int fchmod(int fd, mode_t mode) override;
  int flock(int fd, int op) override;
  uid_t geteuid() override;

 private:
  struct Rule {
    FileCall call;
    int err;
    std::string suffix;
    int nth;
    int seen = 0;
  };
  // True (errno set) when a rule fires for this call.
  bool fires(FileCall call, const std::string& path, int* err);
  std::string path_of(int fd) const;

  std::vector<Rule> rules_;
  std::map<FileCall, int> counts_;
  std::map<int, std::string> paths_;
};

}  // namespace tessary::tools
