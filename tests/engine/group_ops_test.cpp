// The read side's MLS boundary: epoch keys, own-commit merging at a landing time, and the identity
// and membership checks, on real two-member groups of this system's shape.
#include <optional>

#include <gtest/gtest.h>

#include "chain/identity.hpp"
#include "core/device.hpp"
#include "core/mls_settings.hpp"
#include "crypto/ed25519.hpp"
#include "engine/group_ops.hpp"
#include "mls/key_package.hpp"
#include "tests/mls/group_fixture.hpp"

namespace tessary::engine {
namespace {

using mls::test::HashRng;

// One device of a wallet: credential identity = wallet followed by the device key.
struct Device {
  // The signing key comes from 32 bytes all equal to seed + 0x40, so each seed always gives the
  // same key, and the credential pairs the wallet with that public key.
  Device(std::uint8_t seed, std::uint8_t wallet_byte) : rng(seed) {
    wallet.fill(wallet_byte);
    const SecretBytes priv(Bytes(32, static_cast<std::uint8_t>(seed + 0x40)));
    key = *crypto::ed25519_public_from_seed(priv);
    id.credential = core::make_credential(wallet, key).credential;
    id.signature_private_key = priv;
    id.capabilities = core::leaf_capabilities();
  }
  // The default lifetime of 1000 to 2000 covers the group creation at 1000 and the commits at 1500
  // that the tests use.
  mls::KeyPackageBundle key_package(std::uint64_t not_before = 1000, std::uint64_t not_after = 2000) {
    mls::KeyPackageParams p;
    p.credential = id.credential;
    p.signature_private_key = id.signature_private_key;
    p.lifetime = mls::Lifetime{not_before, not_after};
    p.capabilities = id.capabilities;
    return *mls::build_key_package(mls::test::product_suite(), p, store, rng);
  }
  mls::Group& g() { return *group; }

  HashRng rng;
  ByteArray<32> wallet{};
  ByteArray<32> key{};
  mls::MemberIdentity id;
  mls::MemoryKeyValueStore store;
  std::optional<mls::Group> group;
};

// Builds a person record whose one device entry is Bob's key, active from `active`; the "active"
// case shows that the default revoked value of 0 does not revoke it at slot 50.
chain::IdentityRecord record_of(const Device& d, std::uint64_t active, std::uint64_t revoked = 0) {
  return chain::IdentityRecord{d.wallet, chain::IdentityKind::Person, {chain::DeviceEntry{d.key, active, active, revoked, 0}}};
}

class GroupOps : public ::testing::Test {
 protected:
  Device alice{1, 0xA1};
  Device bob{2, 0xB2};

  // Only Alice starts with a group, at epoch 0 and time 1000; the lifetime test calls this again
  // so that each case starts from a fresh group.
  void SetUp() override {
    alice.group = std::move(*mls::Group::create(alice.store, core::group_create_config(), alice.id, 1000, alice.rng));
  }
  // Alice adds Bob at `time` and keeps the commit pending.
  void add_bob(std::uint64_t time = 1500) {
    // The commit stays pending on Alice's side, and the welcome is kept for join_bob, which must
    // run after this.
    auto out = alice.g().commit_add({bob.key_package().key_package}, time, alice.rng);
    ASSERT_TRUE(out);
    welcome = *out->welcome;
  }
  void join_bob() {
    // Alice merges before exporting her tree, so Bob joins with a tree that already holds the add.
    ASSERT_TRUE(alice.g().merge_pending_commit());
    auto joined = mls::Group::join(bob.store, core::group_create_config(), welcome, alice.g().export_tree(),
                                   bob.id.signature_private_key);
    ASSERT_TRUE(joined);
    bob.group = std::move(*joined);
  }
  Bytes welcome;
};

TEST_F(GroupOps, BothMembersDeriveTheSameEpochKeysAndTagDiffersFromWire) {
  add_bob();
  join_bob();
  const auto a = derive_epoch_keys(alice.g());
  const auto b = derive_epoch_keys(bob.g());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Both members of one epoch derive identical keys, and the tag key must differ from the wire
  // key.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->tag, a->wire);
  // A new epoch gives new keys.
  ASSERT_TRUE(bob.g().commit_self_update(bob.rng));
  ASSERT_TRUE(bob.g().merge_pending_commit());
  // After Bob's self-update moves to a new epoch, his tag no longer matches the one from the epoch
  // before.
  EXPECT_NE(derive_epoch_keys(bob.g())->tag, b->tag);
}

TEST_F(GroupOps, OwnCommitMergesOnlyWhenItsKeyPackagesLiveAtTheLandingTime) {
  struct Case {
    std::uint64_t landing;
    bool merged;
  };
  // The package lives from 1000 to 2000: valid at 1000 and 1999, not at 999 or 2000.
  for (const Case c : {Case{1000, true}, Case{1999, true}, Case{999, false}, Case{2000, false}}) {
    SCOPED_TRACE(c.landing);
    // Re-running SetUp replaces Alice's group, so each case starts at epoch 0 with nothing
    // pending.
    SetUp();
    add_bob();
    auto outcome = merge_own_commit(alice.g(), c.landing);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->merged(), c.merged);
    // Either outcome clears the pending commit: a merge moves the group to epoch 1, and an invalid
    // one drops the commit so the epoch stays at 0.
    EXPECT_FALSE(alice.g().pending_commit());
    EXPECT_EQ(alice.g().epoch(), c.merged ? 1u : 0u);
    if (!c.merged) {
      EXPECT_EQ(outcome->invalid->kind, core::CoreError::Kind::KeyPackageLifetime);
    }
  }
}

TEST_F(GroupOps, MergingWithoutAPendingCommitFailsAndLeavesTheGroup) {
  const auto before = alice.g().epoch();
  const auto outcome = merge_own_commit(alice.g(), 1500);
  // With nothing pending, the result is an error rather than an invalid outcome, and the group is
  // untouched.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), core::CoreError::library("no pending commit"));
  EXPECT_EQ(alice.g().epoch(), before);
}

TEST_F(GroupOps, AddCommitIsJudgedAtTheGivenTimeNotTheClock) {
  // Bob's package lives from 1000: a commit adding it cannot be processed at time 0.
  Device carol(3, 0xC3);
  add_bob();
  join_bob();
  auto out = bob.g().commit_add({carol.key_package().key_package}, 1500, bob.rng);
  ASSERT_TRUE(out);
  // At time 0, Carol's package (valid from 1000) fails the check; the failure does not use up the
  // commit, because the same bytes stage at 1500.
  EXPECT_FALSE(process_group_message(alice.g(), out->commit, 0));
  auto staged = process_group_message(alice.g(), out->commit, 1500);
  ASSERT_TRUE(staged);
  const auto* sc = std::get_if<mls::StagedCommit>(&staged->content);
  ASSERT_NE(sc, nullptr);
  ASSERT_EQ(added_identities(*sc).size(), 1u);
  // The added identity splits back into the wallet and device key it was built from.
  EXPECT_EQ(identity_wallet(added_identities(*sc)[0]), carol.wallet);
  EXPECT_EQ(identity_device(added_identities(*sc)[0]), carol.key);
}

TEST_F(GroupOps, PeerLeavesVerifiedAgainstTheRecordAtASlot) {
  // Only this device's leaf: nothing to doubt.
  EXPECT_TRUE(peer_leaves_verified(alice.g(), bob.wallet, std::nullopt, 50));
  add_bob();
  join_bob();
  struct Case {
    const char* name;
    std::optional<chain::IdentityRecord> record;
    std::uint64_t slot;
    bool verified;
  };
  // All at slot 50. Activation at 60 is too late. Revocation at 50 already counts, while
  // revocation at 51 does not. A record for another key of the same wallet fails because Bob's
  // leaf key is not in it.
  const Case cases[] = {
      {"no record", std::nullopt, 50, false},
      {"active", record_of(bob, 10), 50, true},
      {"not yet active", record_of(bob, 60), 50, false},
      {"revoked at the slot", record_of(bob, 10, 50), 50, false},
      {"revoked after it", record_of(bob, 10, 51), 50, true},
      {"another device", record_of(Device(9, 0xB2), 10), 50, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_leaves_verified(alice.g(), bob.wallet, c.record, c.slot), c.verified) << c.name;
  }
  // A leaf of another wallet never passes for the peer.
  EXPECT_FALSE(peer_leaves_verified(alice.g(), alice.wallet, record_of(bob, 10), 50));
}

TEST_F(GroupOps, MembersAreListedInLeafOrderWithTheirWallets) {
  add_bob();
  join_bob();
  const auto wallets = member_wallets(bob.g());
  ASSERT_EQ(wallets.size(), 2u);
  // Alice created the group, so she holds leaf 0, and Bob, added by her commit, holds leaf 1.
  EXPECT_EQ(wallets[0], (std::pair<std::uint32_t, ByteArray<32>>{0, alice.wallet}));
  EXPECT_EQ(wallets[1], (std::pair<std::uint32_t, ByteArray<32>>{1, bob.wallet}));
  const auto keys = member_signature_keys(bob.g());
  ASSERT_EQ(keys.size(), 2u);
  // A member's signature key is exactly the raw 32-byte device key.
  EXPECT_EQ(keys[1].second, Bytes(bob.key.begin(), bob.key.end()));
}

TEST(CredentialIdentity, OnlyABasicSixtyFourByteIdentityCounts) {
  // Only a Basic credential of exactly 64 bytes is accepted; 63, 65 and an X509 credential of the
  // right length are all rejected.
  EXPECT_TRUE(credential_identity(mls::Credential{mls::CredentialType::Basic, Bytes(64, 1), {}}));
  EXPECT_FALSE(credential_identity(mls::Credential{mls::CredentialType::Basic, Bytes(63, 1), {}}));
  EXPECT_FALSE(credential_identity(mls::Credential{mls::CredentialType::Basic, Bytes(65, 1), {}}));
  EXPECT_FALSE(credential_identity(mls::Credential{mls::CredentialType::X509, Bytes(64, 1), {Bytes(3, 1)}}));
  ByteArray<32> seven{};
  seven.fill(7);
  mls::Member m{0, {}, Bytes(32, 7)};
  EXPECT_TRUE(member_key_matches(seven, m));
  // Adding a 33rd byte breaks the match even though the first 32 bytes still equal the wallet
  // bytes.
  m.signature_key.push_back(7);
  EXPECT_FALSE(member_key_matches(seven, m));
}

}  // namespace
}  // namespace tessary::engine
