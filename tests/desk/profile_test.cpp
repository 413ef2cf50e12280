// Creating, opening and starting over a profile on a file ledger, through the commands.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "base/hex.hpp"
#include "chain/identity_directory.hpp"
#include "core/base58.hpp"
#include "store/devnet_keys.hpp"
#include "tests/desk/desk_fixture.hpp"
#include "tools/forwarding_file_ops.hpp"

namespace tessary::desk {
namespace {

namespace fs = std::filesystem;
using testing::DeskWorld;
using testing::rejection;
using testing::value;

std::string read_text(const fs::path& p) {
  const auto b = test_support::read_raw(p);
  return std::string(b.begin(), b.end());
}

void write_text(const fs::path& p, std::string_view text) { test_support::write_raw(p, as_bytes(text)); }

constexpr std::string_view kInUse = "This profile is open in another window. Close that window, then try again.";

TEST(Profile, CreatedOnAFileLedgerAndReopened) {
  DeskWorld world;
  const auto config = world.file_config("alice");
  std::string address;
  std::string device;
  {
    auto first = world.start(config);
    const auto before = value(first->desk, "session");
    EXPECT_TRUE(before["me"].is_null());
    EXPECT_TRUE(before["openError"].is_null());
    EXPECT_EQ(before["keys"], "file");
    EXPECT_EQ(before["profileName"], "alice");

    const auto made = value(first->desk, "create_profile");
    ASSERT_TRUE(made["me"].is_object());
    address = made["me"]["address"];
    device = made["me"]["device"];
    EXPECT_EQ(read_text(config.profile_dir / "desktop-format"), "2");
    EXPECT_EQ(read_text(config.profile_dir / "address"), address);
    EXPECT_FALSE(fs::exists(config.profile_dir / "devnet-wallet-key.sealed"));
    EXPECT_EQ(rejection(first->desk, "create_profile"), "a profile is already open");

    // This device is in the wallet's record, and the identity view says so.
    const auto me = value(first->desk, "identity", {{"address", "  "}});
    EXPECT_EQ(me["source"], "file");
    EXPECT_TRUE(me["record"].is_null());
    ASSERT_EQ(me["devices"].size(), 1u);
    EXPECT_EQ(me["devices"][0]["key"], device);
    EXPECT_EQ(me["devices"][0]["thisDevice"], true);
    EXPECT_EQ(rejection(first->desk, "register"), "the file ledger registers devices when the profile is made");
    EXPECT_EQ(rejection(first->desk, "fund"), "the file ledger needs no funds");

    // A second desk on the same folder meets the profile lock.
    auto second = world.start(config);
    const auto other = value(second->desk, "session");
    EXPECT_TRUE(other["me"].is_null());
    EXPECT_EQ(other["openProblem"], "in_use");
    EXPECT_EQ(other["openError"], kInUse);
  }
  auto again = world.start(config);
  const auto reopened = value(again->desk, "session");
  ASSERT_TRUE(reopened["me"].is_object());
  EXPECT_EQ(reopened["me"]["address"], address);
  EXPECT_EQ(reopened["me"]["device"], device);
  EXPECT_TRUE(reopened["openError"].is_null());
}

TEST(Profile, FolderStatesAtCreation) {
  DeskWorld world;
  const auto config = world.file_config("p");
  const fs::path& folder = config.profile_dir;
  {
    fs::create_directories(folder);
    write_text(folder / "notes.txt", "mine");
    auto d = world.start(config);
    EXPECT_EQ(rejection(d->desk, "create_profile"),
              folder.native() + " holds files that are not part of a profile. Choose an empty folder for the profile.");
    fs::remove(folder / "notes.txt");
    fs::create_directory(folder / "profile");  // a folder under a profile file's name is foreign too
    EXPECT_NE(rejection(d->desk, "create_profile").find("holds files that are not part of a profile"), std::string::npos);
    fs::remove(folder / "profile");
  }
  // An unfinished profile is moved aside with everything in it, and the new one made in its place.
  for (const auto* name : {"lock", "profile", "state.bin", "state.tmp", "devnet-wallet-key.sealed"})
    write_text(folder / name, "x");
  world.clock.set_wall_millis(1'800'000'000'500);
  {
    auto d = world.start(config);
    EXPECT_TRUE(value(d->desk, "create_profile")["me"].is_object());
    const fs::path aside = world.dir.path() / "p-unfinished-1800000000";
    EXPECT_TRUE(fs::exists(aside / "state.tmp"));
    EXPECT_TRUE(fs::exists(aside / "devnet-wallet-key.sealed"));
  }
  // An `address`, even empty, is a finished profile.
  const auto other = world.file_config("q");
  fs::create_directories(other.profile_dir);
  write_text(other.profile_dir / "address", "");
  auto d = world.start(other);
  EXPECT_EQ(rejection(d->desk, "create_profile"), "this folder already holds a profile");
}

TEST(Profile, AnUnfinishedProfileHeldElsewhereStaysWhereItIs) {
  DeskWorld world;
  const auto config = world.file_config("p");
  fs::create_directories(config.profile_dir);
  write_text(config.profile_dir / "profile", "x");
  auto held = platform::FileLock::acquire(config.profile_dir / "lock", platform::LockMode::Exclusive,
                                          platform::LockWait::NoWait, true);
  ASSERT_TRUE(held.has_value());
  auto d = world.start(config);
  EXPECT_EQ(rejection(d->desk, "create_profile"), kInUse);
  EXPECT_TRUE(fs::exists(config.profile_dir / "profile"));
}

// A failed registration used to leave a finished profile whose device was missing for good; now it
// leaves an unfinished one, which the next creation sets aside.
TEST(Profile, AFailedRegistrationLeavesAnUnfinishedProfile) {
  DeskWorld world;
  const auto config = world.file_config("p");
  const fs::path lock = world.dir.path() / "ledger" / "identities.lock";
  fs::create_directories(lock);  // the identity folder cannot be locked
  {
    auto d = world.start(config);
    const auto text = rejection(d->desk, "create_profile");
    EXPECT_TRUE(text.starts_with("identity source unavailable: ")) << text;
    EXPECT_TRUE(fs::exists(config.profile_dir / "state.bin"));
    EXPECT_FALSE(fs::exists(config.profile_dir / "address"));
    EXPECT_TRUE(value(d->desk, "session")["me"].is_null());
  }
  fs::remove(lock);
  world.clock.set_wall_millis(1'900'000'000'000);
  auto d = world.start(config);
  const auto made = value(d->desk, "create_profile");
  ASSERT_TRUE(made["me"].is_object());
  EXPECT_TRUE(fs::exists(world.dir.path() / "p-unfinished-1900000000" / "state.bin"));
  const auto me = value(d->desk, "identity", {{"address", ""}});
  ASSERT_EQ(me["devices"].size(), 1u);
  EXPECT_EQ(me["devices"][0]["thisDevice"], true);
}

TEST(Profile, OpeningProblems) {
  DeskWorld world;
  const auto config = world.file_config("p");
  {
    auto d = world.start(config);
    ASSERT_TRUE(value(d->desk, "create_profile")["me"].is_object());
  }
  const fs::path& folder = config.profile_dir;

  // A marker other than "2" (a line end around it is fine) is an earlier build's profile.
  for (const std::string marker : {"2\n", " 2 "}) {
    write_text(folder / "desktop-format", marker);
    auto d = world.start(config);
    EXPECT_TRUE(value(d->desk, "session")["me"].is_object()) << marker;
  }
  for (const std::string marker : {"02", "3", ""}) {
    write_text(folder / "desktop-format", marker);
    auto d = world.start(config);
    const auto s = value(d->desk, "session");
    EXPECT_EQ(s["openProblem"], "old_build") << marker;
    EXPECT_TRUE(s["openError"].get<std::string>().starts_with("This profile was made by an earlier preview build."));
  }
  write_text(folder / "desktop-format", "2");

  // The keyring no longer holds the key: found by the key check before the engine is opened.
  const auto entries = world.keys->size();
  ASSERT_EQ(entries, 1u);
  auto saved = std::make_shared<tools::MemoryKeyStore>();
  {
    // Move the one entry aside.
    auto keys = world.keys;
    world.keys = saved;
    auto d = world.start(world.file_config("p"));
    const auto s = value(d->desk, "session");
    EXPECT_EQ(s["openProblem"], "key_lost");
    world.keys = keys;
  }
  // A profile whose record names the folder keeper while this program asks the keyring.
  {
    auto other = world.file_config("folder-kept");
    other.key_store = store::KeyKeeperChoice::profile_folder();
    auto d = world.start(other);
    ASSERT_TRUE(value(d->desk, "create_profile")["me"].is_object());
  }
  {
    auto d = world.start(world.file_config("folder-kept"));
    EXPECT_EQ(value(d->desk, "session")["openProblem"], "protection");
  }
  // An address that is not one, and one that is not even text.
  const struct {
    std::string content;
    std::string error;
  } addresses[] = {{"not-base58-0OIl", "that is not a Solana address"}, {"\xff\xfe", "no profile in this folder"}};
  for (const auto& c : addresses) {
    write_text(folder / "address", c.content);
    auto d = world.start(config);
    const auto s = value(d->desk, "session");
    EXPECT_EQ(s["openError"], c.error);
    EXPECT_TRUE(s["openProblem"].is_null());
  }
}

// The wallet comes from the saved state, not from the devnet wallet key, which here is another key.
TEST(Profile, AMissingAddressIsRebuiltFromTheSavedState) {
  DeskWorld world;
  const auto config = world.file_config("p");
  std::string address;
  {
    auto d = world.start(config);
    address = value(d->desk, "create_profile")["me"]["address"];
  }
  const fs::path& folder = config.profile_dir;
  SecretArray<32> wallet_seed;
  wallet_seed[0] = 1;
  SecretArray<32> payer_seed;
  payer_seed[0] = 2;
  ASSERT_TRUE(store::store_devnet_key(folder, store::DevnetKeyKind::Wallet, wallet_seed, config.key_store));
  fs::remove(folder / "address");
  {
    // With only one of the two key files nothing is rebuilt.
    auto d = world.start(config);
    EXPECT_TRUE(value(d->desk, "session")["me"].is_null());
    EXPECT_FALSE(fs::exists(folder / "address"));
  }
  ASSERT_TRUE(store::store_devnet_key(folder, store::DevnetKeyKind::FeePayer, payer_seed, config.key_store));
  {
    // A state that cannot be opened, here held by another process, leaves everything as it was.
    auto held = platform::FileLock::acquire(folder / "lock", platform::LockMode::Exclusive,
                                            platform::LockWait::NoWait, false);
    ASSERT_TRUE(held.has_value());
    auto d = world.start(config);
    const auto s = value(d->desk, "session");
    EXPECT_TRUE(s["me"].is_null());
    EXPECT_TRUE(s["openError"].is_null());
    EXPECT_FALSE(fs::exists(folder / "address"));
  }
  auto d = world.start(config);
  EXPECT_EQ(value(d->desk, "session")["me"]["address"], address);
  EXPECT_EQ(read_text(folder / "address"), address);
}

// Refuses every lookup of `address` as an unsearchable folder does; root cannot be refused by a mode.
class UnsearchableAddressOps final : public tools::ForwardingFileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    if (std::string_view(path).ends_with("/address")) {
      errno = EACCES;
      return -1;
    }
    return real().open(path, flags, mode);
  }
};

TEST(Profile, AnAddressThatCannotBeLookedUpIsNotTakenForNone) {
  DeskWorld world;
  UnsearchableAddressOps unsearchable;
  world.files = &unsearchable;
  auto d = world.start(world.file_config("p"));
  const auto s = value(d->desk, "session");
  EXPECT_TRUE(s["me"].is_null());
  EXPECT_EQ(s["openError"], "looking up the profile's address: permission denied");
  EXPECT_TRUE(s["openProblem"].is_null());
  EXPECT_EQ(rejection(d->desk, "create_profile"), "looking up the profile's address: permission denied");
}

// Throws from the profile store's file calls on the state file while armed.
class ThrowingStateFileOps final : public tools::ForwardingFileOps {
 public:
  std::atomic<bool> armed = false;
  int open(const char* path, int flags, mode_t mode) override {
    const std::string_view p(path);
    if (armed && (p.ends_with("/state.bin") || p.ends_with("/state.tmp"))) throw std::runtime_error("the disk went away");
    return real().open(path, flags, mode);
  }
};

// An exception while the profile opens leaves the engine thread running with the reason shown, and
// the next `session` tries again: at start, and when a job's exception makes the profile reopen.
TEST(Profile, AnExceptionWhileOpeningIsShownAndTriedAgain) {
  DeskWorld world;
  ThrowingStateFileOps throwing;
  world.files = &throwing;
  const auto config = world.file_config("p");
  {
    auto d = world.start(config);
    ASSERT_TRUE(value(d->desk, "create_profile")["me"].is_object());
  }
  const std::string reason = "an unexpected failure: the disk went away";
  auto expect_failed_opening = [&](const Desk& desk) {
    const auto s = value(desk, "session");
    EXPECT_TRUE(s["me"].is_null());
    EXPECT_EQ(s["openError"], reason);
    EXPECT_TRUE(s["openProblem"].is_null());
  };
  throwing.armed = true;
  auto d = world.start(config);
  expect_failed_opening(d->desk);
  throwing.armed = false;
  EXPECT_TRUE(value(d->desk, "session")["me"].is_object());

  throwing.armed = true;
  EXPECT_EQ(rejection(d->desk, "publish"), reason);
  expect_failed_opening(d->desk);
  throwing.armed = false;
  const auto s = value(d->desk, "session");
  EXPECT_TRUE(s["me"].is_object());
  EXPECT_TRUE(s["openError"].is_null());
}

TEST(Profile, StartOver) {
  DeskWorld world;
  const auto config = world.file_config("p");
  {
    auto d = world.start(config);
    ASSERT_TRUE(value(d->desk, "create_profile")["me"].is_object());
    EXPECT_EQ(rejection(d->desk, "start_over"),
              "a new profile is offered only when this one's key is lost or it is from an earlier build");
    auto in_use = world.start(config);
    EXPECT_EQ(value(in_use->desk, "session")["openProblem"], "in_use");
    EXPECT_EQ(rejection(in_use->desk, "start_over"),
              "a new profile is offered only when this one's key is lost or it is from an earlier build");
  }
  fs::remove(config.profile_dir / "desktop-format");
  world.clock.set_wall_millis(1'750'000'000'000);
  auto d = world.start(config);
  EXPECT_EQ(value(d->desk, "session")["openProblem"], "old_build");
  const auto fresh = value(d->desk, "start_over");
  EXPECT_TRUE(fresh["me"].is_null());
  EXPECT_TRUE(fresh["openError"].is_null());
  EXPECT_TRUE(fs::exists(world.dir.path() / "p-unopenable-1750000000" / "address"));
  EXPECT_FALSE(fs::exists(config.profile_dir));
  EXPECT_TRUE(value(d->desk, "create_profile")["me"].is_object());
}

}  // namespace
}  // namespace tessary::desk
