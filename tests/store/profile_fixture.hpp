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
#include "tools/temp_dir.hpp"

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

using tessary::test_support::read_raw;
using tessary::test_support::TempDir;
using tessary::test_support::write_raw;

class ProfileFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = root_ / "profile";
    std::filesystem::create_directory(folder);
    env.rng = &rng;
    faulty_env.rng = &rng;
    faulty_env.files = &files;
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

  TempDir root_dir_{"profile-test"};
  const std::filesystem::path root_ = root_dir_.path();
  std::filesystem::path folder;
  CountingRng rng;
  tools::FaultyFileOps files;
  StoreEnv env;
  StoreEnv faulty_env;
  std::shared_ptr<tools::MemoryKeyStore> keys = std::make_shared<tools::MemoryKeyStore>();
  KeyKeeperChoice memory_choice = KeyKeeperChoice::supplied(keys);
};

}  // namespace tessary::store::testing
