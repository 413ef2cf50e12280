// Group settings, and the check of a pending commit before it is merged.
#include "core/mls_settings.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/device.hpp"
#include "mls/key_package.hpp"
#include "mls/suite.hpp"
#include "tests/mls/test_rng.hpp"
#include "tools/filled.hpp"

namespace tessary::core {

using tools::filled;
namespace {

TEST(MlsSettings, GroupsAreCiphertextOnlyWithOnePastEpoch) {
  // Every field of the default group config is pinned here, so any change to group_create_config
  // must be matched in this test.
  const mls::GroupConfig c = group_create_config();
  EXPECT_EQ(c.cipher_suite, 0x004E);
  EXPECT_EQ(c.wire_format_policy, mls::WireFormatPolicy::CiphertextOnly);
  EXPECT_EQ(c.past_epochs, 1u);
  EXPECT_FALSE(c.ratchet_tree_extension);
  EXPECT_EQ(c.ratchet.out_of_order_tolerance, 5u);
  EXPECT_EQ(c.ratchet.maximum_forward_distance, 1000u);
  EXPECT_EQ(c.own_leaf_lifetime, 7257600u);
  EXPECT_EQ(c.padding_block, 0u);
}

class PendingCommitTest : public ::testing::Test {
 protected:
  // Builds a member whose capabilities list only the given suite, so a group created from it is
  // tied to that suite; the device key comes fresh from the counting generator.
  mls::MemberIdentity member(std::uint8_t wallet, std::uint16_t suite) {
    auto device = generate_device_key_pair(rng_);
    EXPECT_TRUE(device);
    mls::Capabilities caps = leaf_capabilities();
    caps.cipher_suites = {suite};
    return {make_credential(filled(wallet), device->public_key).credential, device->private_key, caps};
  }

  // Builds a key package for the given wallet, always under the X-Wing suite, whose lifetime is
  // the window check_pending_commit judges later.
  mls::KeyPackage package(std::uint8_t wallet, mls::Lifetime lifetime) {
    const mls::MemberIdentity id = member(wallet, mls::kSuiteXWingAes256Sha384Ed25519);
    mls::KeyPackageParams params{id.credential, id.signature_private_key, lifetime, id.capabilities, {}, {}};
    auto bundle = mls::build_key_package(*mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519), params, rng_);
    EXPECT_TRUE(bundle);
    return bundle->key_package;
  }

  // Creates a group owned by wallet 1 at time 150 with the default config, except for the chosen
  // suite.
  mls::Group group(std::uint16_t suite = mls::kSuiteXWingAes256Sha384Ed25519) {
    mls::GroupConfig config = group_create_config();
    config.cipher_suite = suite;
    auto g = mls::Group::create(storage_, config, member(1, suite), 150, rng_);
    EXPECT_TRUE(g);
    return std::move(*g);
  }

  mls::test::CountingRng rng_;
  mls::MemoryKeyValueStore storage_;
};

TEST_F(PendingCommitTest, OtherSuitesAreRefusedBeforeThePendingCommitIsLookedAt) {
  mls::Group g = group(mls::kSuiteX25519Aes128Sha256Ed25519);
  // The suite check comes first: this group has no pending commit, yet the error is about the
  // suite and not about the missing commit.
  EXPECT_EQ(to_string(check_pending_commit(g, 150).error()), "cipher suite 0x0001 is not allowed");
}

TEST_F(PendingCommitTest, AGroupWithoutAPendingCommitIsRefused) {
  mls::Group g = group();
  EXPECT_EQ(to_string(check_pending_commit(g, 150).error()), "library error: no pending commit");
  // A self update leaves a pending commit that passes the check, and clearing it returns the group
  // to the refused state.
  ASSERT_TRUE(g.commit_self_update(rng_));
  EXPECT_TRUE(check_pending_commit(g, 150));
  ASSERT_TRUE(g.clear_pending_commit());
  EXPECT_EQ(to_string(check_pending_commit(g, 150).error()), "library error: no pending commit");
}

TEST_F(PendingCommitTest, AddedKeyPackagesMustBeValidAtTheGivenTime) {
  mls::Group g = group();
  // The windows [100,200) and [120,300) overlap in [120,200), so only times in that overlap pass.
  const std::vector<mls::KeyPackage> added = {package(2, {100, 200}), package(3, {120, 300})};
  ASSERT_TRUE(g.commit_add(added, 150, rng_));

  struct Case {
    std::uint64_t at;
    const char* text;  // empty when the commit passes
  };
  // A failure names the first invalid package in the order added. At 100 only the second fails. At
  // 99 and at 300 both fail and the first is named. At 200 only the first fails.
  const Case cases[] = {
      {120, ""},
      {199, ""},
      {100, "key package valid from 120 until before 300, judged at 100"},
      {99, "key package valid from 100 until before 200, judged at 99"},
      {200, "key package valid from 100 until before 200, judged at 200"},
      {300, "key package valid from 100 until before 200, judged at 300"},
  };
  for (const auto& c : cases) {
    auto checked = check_pending_commit(g, c.at);
    // Empty text means the commit must pass.
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(checked) << c.at;
    } else {
      ASSERT_FALSE(checked) << c.at;
      EXPECT_EQ(to_string(checked.error()), c.text) << c.at;
    }
  }
}

}  // namespace
}  // namespace tessary::core
