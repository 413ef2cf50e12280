// Why a profile did not open, in the order the opening finds it, and the ways a failed profile or a
// failed creation is set aside so that a new profile can take the folder.
#include <cerrno>
#include <filesystem>

#include "src/desk/desk_state.hpp"
#include "store/error.hpp"
#include "tests/desk/desk_fixture.hpp"
#include "tools/faulty_file_ops.hpp"

namespace tessary::desk {
namespace {

namespace fs = std::filesystem;
using testing::DeskWorld;

struct OpeningWorld : DeskWorld {
  LaunchConfig config = file_config("p");

  DeskState open(const LaunchConfig& c, DeskOptions o) {
    return build_desk_state(c, std::make_shared<ProgressCell>(), std::move(o));
  }
  DeskState open(const LaunchConfig& c) { return open(c, options()); }
  // A finished profile in `config`'s folder, closed again.
  void make_profile() {
    DeskState s = open(config);
    const auto made = desk_create_profile(s);
    ASSERT_TRUE(made.has_value()) << made.error();
  }
  static void write_text(const fs::path& p, std::string_view text) { test_support::write_raw(p, as_bytes(text)); }
};

constexpr std::string_view kOldBuildSentence =
    "This profile was made by an earlier preview build. Messages changed format since then, so its chats cannot reach "
    "people on this version.";

TEST(OpeningProblems, CodesAndTheOrderOfTheChecks) {
  OpeningWorld world;
  world.make_profile();
  const fs::path& folder = world.config.profile_dir;
  struct Case {
    std::string name;
    std::function<LaunchConfig()> arrange;  // the configuration to open with
    std::string error;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"a damaged key check",
       [&] {
         world.write_text(folder / "key-check.sealed", "not a sealed file at all");
         return world.config;
       },
       "A file in this profile is damaged or cut short, so it cannot be read.", "unreadable"},
      {"a keyring that refuses",
       [&] {
         world.keys->fail_get = store::StoreError::credential_store("the bus is closed");
         return world.config;
       },
       "The system keyring refused: the bus is closed.", "no_key_store"},
      {"no keyring at all",
       [&] {
         world.keys->fail_get = store::StoreError::make(store::StoreError::Kind::NoKeyStore);
         return world.config;
       },
       "This computer has no credential store the app can use, so it cannot keep the key that seals the profile.",
       "no_key_store"},
      // The format marker is looked at before any key is fetched.
      {"a lost key in an earlier build's profile",
       [&] {
         fs::remove(folder / "desktop-format");
         LaunchConfig c = world.config;
         c.key_store = store::KeyKeeperChoice::supplied(std::make_shared<tools::MemoryKeyStore>());
         return c;
       },
       std::string(kOldBuildSentence), "old_build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeskState s = world.open(c.arrange());
    EXPECT_FALSE(s.profile_engine.has_value());
    EXPECT_EQ(s.open_error, c.error);
    EXPECT_EQ(s.open_problem, c.problem);

    fs::remove(folder / "key-check.sealed");
    world.keys->fail_get.reset();
    world.write_text(folder / "desktop-format", "2");
  }
  // With every fault undone the profile opens again.
  EXPECT_TRUE(world.open(world.config).profile_engine.has_value());
}

TEST(OpeningProblems, StartOverSetsALostKeysProfileAside) {
  OpeningWorld world;
  world.make_profile();
  LaunchConfig lost = world.config;
  lost.key_store = store::KeyKeeperChoice::supplied(std::make_shared<tools::MemoryKeyStore>());
  world.clock.set_wall_millis(1'760'000'000'900);
  DeskState s = world.open(lost);
  ASSERT_EQ(s.open_problem, "key_lost");

  const auto fresh = desk_start_over(s);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_FALSE(fresh->me.has_value());
  EXPECT_FALSE(fresh->open_error.has_value());
  EXPECT_TRUE(fs::exists(world.dir.path() / "p-unopenable-1760000000" / "address"));
  EXPECT_FALSE(fs::exists(world.config.profile_dir));
  const auto made = desk_create_profile(s);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(made->me.has_value());
}

// The new engine holds the profile lock: it must be gone before the folder is set aside, or the
// creation reports the folder in use by another window.
TEST(OpeningProblems, AFailedMarkerWriteSetsTheUnfinishedProfileAside) {
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"desktop-format", "writing the profile's format: no storage space"},
      {"address", "writing the address: no storage space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    OpeningWorld world;
    tools::FaultyFileOps files;
    files.fail(tools::FileCall::Open, ENOSPC, c.file + ".tmp");
    DeskOptions o = world.options();
    o.engine.store.files = &files;
    world.clock.set_wall_millis(1'770'000'000'000);
    DeskState s = world.open(world.config, o);

    const auto made = desk_create_profile(s);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), c.error);
    EXPECT_FALSE(s.profile_engine.has_value());
    EXPECT_FALSE(fs::exists(world.config.profile_dir));
    EXPECT_TRUE(fs::exists(world.dir.path() / "p-unfinished-1770000000" / "state.bin"));
  }
}

}  // namespace
}  // namespace tessary::desk
