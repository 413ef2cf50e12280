// Runs against a real Secret Service (gnome-keyring-daemon in a private D-Bus session, started by the
// CTest wrapper). Skips when none can be reached.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "store/key_keeper.hpp"

namespace tessary::store {
namespace {

// Gives each byte the next value of a counter that starts at 0x40 and wraps at 255. It never
// fails, so every run draws the same bytes.
class FixedRng final : public Rng {
 public:
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_ = 0x40;
};

// Each test first probes the real service. Only the generic credential-store failure counts as
// unreachable and skips; any other error fails the test.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto probe = keys->get("00000000000000000000000000000000");
    if (!probe && probe.error() == StoreError::credential_store("it failed")) GTEST_SKIP() << "no Secret Service";
    ASSERT_TRUE(probe) << to_string(probe.error());
  }
  // Initialized as a member before SetUp runs, so the probe and the test use the same store.
  std::shared_ptr<KeyStore> keys = system_key_store();
};

TEST_F(SecretService, SetGetMissingAndDelete) {
  const std::string user = "0123456789abcdef0123456789abcdef";
  const Bytes secret{0, 1, 2, 0xff, 0, 7};  // binary, with zero bytes inside

  // A missing entry is a success holding an empty optional, not an error.
  auto missing = keys->get(user);
  ASSERT_TRUE(missing) << to_string(missing.error());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(keys->set(user, secret));
  auto got = keys->get(user);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, SecretBytes(secret));

  // Setting again replaces the secret of the one entry instead of adding a second.
  ASSERT_TRUE(keys->set(user, Bytes{9}));
  got = keys->get(user);
  ASSERT_TRUE(got && got->has_value()) << (got ? "" : to_string(got.error()));
  EXPECT_EQ(**got, (SecretBytes{9}));

  ASSERT_TRUE(keys->remove(user));
  auto after = keys->get(user);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  // Removing an absent entry is an error, unlike get on an absent one.
  auto again = keys->remove(user);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "store: credential store: it holds no such entry");
}

TEST_F(SecretService, KeyKeeperUsesTheSystemStore) {
  FixedRng rng;
  const StoreEnv env{&platform::system_file_ops(), &rng};
  const auto choice = KeyKeeperChoice::system_store();
  // With FixedRng, every run draws a key of 0x40 to 0x5f and an id of 0x60 to 0x6f. The entry is
  // forgotten below, because create refuses an id that already has an entry.
  auto made = create_profile_key(choice, env);
  ASSERT_TRUE(made) << to_string(made.error());
  const ProfileRecord record{made->keeper, made->id};

  // The folder does not exist, so a successful read shows the key came from the store alone.
  auto key = read_profile_key("/nonexistent", record, choice, env);
  ASSERT_TRUE(key) << to_string(key.error());
  EXPECT_EQ(SecretBytes(key->view()), SecretBytes(made->key.view()));

  forget_profile_key(record, choice);
  auto lost = read_profile_key("/nonexistent", record, choice, env);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, StoreError::Kind::KeyLost);
}

}  // namespace
}  // namespace tessary::store
