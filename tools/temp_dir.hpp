/*
 * Gives each test its own fresh directory under the system temp folder, removed with its contents
 * when the TempDir goes out of scope. Helpers read and write whole files with plain streams
 * instead of the code under test.
 */
#pragma once
// A fresh temporary folder removed with everything in it, and raw file helpers that bypass the code
// under test.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"

namespace tessary::test_support {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tessary-test") {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp fills in the six X's in place and creates the directory; on failure the test is
    // marked failed but the object is still built.
    if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Bytes read_raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_raw(const std::filesystem::path& p, BytesView b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace tessary::test_support
