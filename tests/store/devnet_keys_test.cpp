/*
 * Checks how devnet wallet and fee-payer seeds are kept in a profile. Each kind is sealed into its
 * own file, can be stored only once, and reads back as a key whose public half matches the seed.
 * make_profile must run first: without a profile record, both calls fail with the no-profile
 * error.
 */
#include "store/devnet_keys.hpp"

#include "base/hex.hpp"
#include "crypto/ed25519.hpp"
#include "store/sealed_file.hpp"
#include "tests/store/profile_fixture.hpp"

namespace tessary::store::testing {
namespace {

// A 32-byte seed with every byte set to v, so seed_of(7) and Bytes(32, 7) in the public-key checks
// below describe the same seed.
SecretArray<32> seed_of(std::uint8_t v) { return SecretArray<32>(Bytes(32, v)); }

TEST_F(ProfileFolderTest, DevnetKeysAreStoredOnceAndReadBack) {
  make_profile(memory_choice);
  // Reading before any store succeeds with an empty optional, so an absent key is not an error.
  auto absent = read_devnet_key(folder, DevnetKeyKind::Wallet, memory_choice, env);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(store_devnet_key(folder, DevnetKeyKind::Wallet, seed_of(7), memory_choice, env));
  ASSERT_TRUE(store_devnet_key(folder, DevnetKeyKind::FeePayer, seed_of(9), memory_choice, env));
  EXPECT_TRUE(std::filesystem::exists(folder / "devnet-wallet-key.sealed"));
  EXPECT_TRUE(std::filesystem::exists(folder / "devnet-payer-key.sealed"));

  const Bytes before = read_raw(folder / "devnet-wallet-key.sealed");
  // A second store of the same kind is refused even with a different seed, and the byte comparison
  // below shows the sealed file is left untouched.
  auto again = store_devnet_key(folder, DevnetKeyKind::Wallet, seed_of(8), memory_choice, env);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "this profile already holds that devnet key");
  EXPECT_EQ(read_raw(folder / "devnet-wallet-key.sealed"), before);

  auto wallet = read_devnet_key(folder, DevnetKeyKind::Wallet, memory_choice, env);
  ASSERT_TRUE(wallet && wallet->has_value());
  EXPECT_EQ((*wallet)->public_key(), *crypto::ed25519_public_from_seed(Bytes(32, 7)));
  auto payer = read_devnet_key(folder, DevnetKeyKind::FeePayer, memory_choice, env);
  ASSERT_TRUE(payer && payer->has_value());
  EXPECT_EQ((*payer)->public_key(), *crypto::ed25519_public_from_seed(Bytes(32, 9)));
}

TEST_F(ProfileFolderTest, DevnetKeyOfTheWrongLengthIsDamaged) {
  make_profile(memory_choice);
  ASSERT_TRUE(write_sealed_file(folder, "devnet-payer-key", Bytes(64, 1), memory_choice, env));
  // The file is written as a valid sealed file, but its 64 plaintext bytes are not the 32 a seed
  // needs, so it is reported as damaged rather than as unopenable.
  auto r = read_devnet_key(folder, DevnetKeyKind::FeePayer, memory_choice, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a devnet key in this profile is damaged");
}

TEST_F(ProfileFolderTest, DevnetKeyFailuresAreUserSentences) {
  auto no_profile = read_devnet_key(folder, DevnetKeyKind::Wallet, memory_choice, env);
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(no_profile.error(), "store: no profile there");
  auto no_profile_store = store_devnet_key(folder, DevnetKeyKind::Wallet, seed_of(1), memory_choice, env);
  ASSERT_FALSE(no_profile_store);
  EXPECT_EQ(no_profile_store.error(), "store: no profile there");

  const ProfileRecord record = make_profile(memory_choice);
  ASSERT_TRUE(store_devnet_key(folder, DevnetKeyKind::Wallet, seed_of(1), memory_choice, env));
  // Sixty-seven zero bytes replace the sealed wallet file, so it no longer parses and the read
  // gives the damaged-file sentence.
  write_raw(folder / "devnet-wallet-key.sealed", Bytes(67, 0));
  auto damaged = read_devnet_key(folder, DevnetKeyKind::Wallet, memory_choice, env);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "A file in this profile is damaged or cut short, so it cannot be read.");
  // A file that does not open is not "absent": storing over it is refused as well.
  auto over = store_devnet_key(folder, DevnetKeyKind::Wallet, seed_of(2), memory_choice, env);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "A file in this profile is damaged or cut short, so it cannot be read.");

  // With the keyring entry gone, even the fee-payer key, which was never stored, fails as lost
  // rather than absent: the profile key is fetched before its file is looked for.
  ASSERT_TRUE(keys->remove(to_hex(record.id)));
  auto lost = read_devnet_key(folder, DevnetKeyKind::FeePayer, memory_choice, env);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(),
            "The system keyring no longer holds the key this profile was sealed with, so the profile cannot be "
            "opened and nothing in it can be read on this computer.");
}

}  // namespace
}  // namespace tessary::store::testing
