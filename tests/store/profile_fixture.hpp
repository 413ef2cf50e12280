#pragma once
// Shared by the profile-store tests: a fresh temporary profile folder, a predictable random source,
// and raw file helpers that bypass the code under test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/rng.hpp"
#include "store/key_keeper.hpp"
#include "store/profile.hpp"
#include "tools/faulty_file_ops.hpp"
#include "tools/memory_key_store.hpp"

namespace tessary::store::testing {

// Counts up from a seed, so every draw differs and every run is the same.
class CountingRng final : public Rng {
 public:
  explicit CountingRng(std::uint8_t start = 1) : next_(start) {}
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    if (fail_after && draws_ >= *fail_after) return unexpected(IoKind::Other);
    ++draws_;
    for (auto& b : out) b = next_++;
    return {};
  }
  std::optional<int> fail_after;  // draws that succeed before the source breaks

 private:
  std::uint8_t next_;
  int draws_ = 0;
};

inline Bytes read_raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_raw(const std::filesystem::path& p, BytesView b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class ProfileFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "profile-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    folder = root_ / "profile";
    std::filesystem::create_directory(folder);
    env.rng = &rng;
    faulty_env.rng = &rng;
    faulty_env.files = &files;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A profile record (and `local.key` for the folder keeper) written as creation would.
  ProfileRecord make_profile(const KeyKeeperChoice& choice) {
    auto made = create_profile_key(choice, env);
    EXPECT_TRUE(made) << (made ? "" : to_string(made.error()));
    ProfileRecord record{made->keeper, made->id};
    auto written = write_profile_record(folder, record, made->key, env);
    EXPECT_TRUE(written);
    return record;
  }

  std::filesystem::path root_;
  std::filesystem::path folder;
  CountingRng rng;
  tools::FaultyFileOps files;
  StoreEnv env;
  StoreEnv faulty_env;
  std::shared_ptr<tools::MemoryKeyStore> keys = std::make_shared<tools::MemoryKeyStore>();
  KeyKeeperChoice memory_choice = KeyKeeperChoice::supplied(keys);
};

}  // namespace tessary::store::testing
