/*
 * Checks the secret tree's key derivation against the interop vectors, then tests the per-leaf
 * ratchet rules on a four-leaf tree whose settings keep a window of five older generations and
 * allow requests up to 1000 generations ahead. The vector test checks the sender-data key and
 * nonce first, then asks every listed leaf and generation for both its handshake and application
 * key and nonce. The fixture tests rely on key_for consuming each generation it returns, so they
 * compare against a second, untouched tree.
 */
#include <gtest/gtest.h>

#include "mls/framing.hpp"
#include "mls/secret_tree.hpp"
#include "tests/mls/vectors.hpp"

namespace tessary::mls {
namespace {

using test::bytes_of;
using test::hx;

TEST(SecretTree, MatchesVectors) {
  for (const auto& v : test::load_vectors("secret-tree.json")) {
    const auto& s = *find_suite(v["cipher_suite"].get<std::uint16_t>());
    const auto& sd = v["sender_data"];
    // The result is a pair: first the sender-data key, then its nonce.
    auto kn = sender_data_key_nonce(s, hx(sd["sender_data_secret"]), hx(sd["ciphertext"]));
    ASSERT_TRUE(kn);
    EXPECT_EQ(bytes_of(kn->first), hx(sd["key"]));
    EXPECT_EQ(bytes_of(kn->second), hx(sd["nonce"]));

    // The leaf count comes from the vector's leaves array, one entry per leaf, each listing the
    // generations to check.
    const auto n = static_cast<std::uint32_t>(v["leaves"].size());
    SecretTree tree(s, hx(v["encryption_secret"]), n);
    for (std::uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : v["leaves"][leaf]) {
        const auto gen = g["generation"].get<std::uint32_t>();
        auto hs = tree.key_for(leaf, RatchetKind::Handshake, gen);
        auto app = tree.key_for(leaf, RatchetKind::Application, gen);
        ASSERT_TRUE(hs && app) << leaf << " " << gen;
        EXPECT_EQ(bytes_of(hs->key), hx(g["handshake_key"]));
        EXPECT_EQ(bytes_of(hs->nonce), hx(g["handshake_nonce"]));
        EXPECT_EQ(bytes_of(app->key), hx(g["application_key"]));
        EXPECT_EQ(bytes_of(app->nonce), hx(g["application_nonce"]));
      }
    }
  }
}

class RatchetWindow : public ::testing::Test {
 protected:
  const CipherSuite& s = *find_suite(kSuiteXWingAes256Sha384Ed25519);
  // With RatchetSettings{5, 1000}, after generation 10 is taken, generations 5 to 9 stay open once
  // each and 4 is gone; a request may reach 1000 past the next expected generation.
  SecretTree tree{s, Bytes(48, 7), 4, RatchetSettings{5, 1000}};

  Bytes key(std::uint32_t gen) {
    // A fresh tree built from the same secret gives the reference key for any generation, whatever
    // the shared tree has already consumed.
    SecretTree fresh{s, Bytes(48, 7), 4, RatchetSettings{5, 1000}};
    return bytes_of(fresh.key_for(2, RatchetKind::Application, gen)->key);
  }
};

TEST_F(RatchetWindow, KeysAreHandedOutOnce) {
  auto first = tree.key_for(2, RatchetKind::Application, 0);
  ASSERT_TRUE(first);
  // Asking for generation 0 a second time fails because key_for consumes each generation it
  // returns.
  EXPECT_EQ(tree.key_for(2, RatchetKind::Application, 0).error(), MlsError::GenerationConsumed);
  // The handshake ratchet of the same leaf and other leaves are independent.
  EXPECT_TRUE(tree.key_for(2, RatchetKind::Handshake, 0));
  EXPECT_TRUE(tree.key_for(3, RatchetKind::Application, 0));
  // next_key hands out the next generation not yet taken, here 1, since 0 was consumed above.
  auto next = tree.next_key(2, RatchetKind::Application);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->generation, 1u);
  EXPECT_EQ(bytes_of(next->key), key(1));
  EXPECT_NE(bytes_of(first->key), bytes_of(next->key));
}

TEST_F(RatchetWindow, LateMessagesWithinTheTolerance) {
  ASSERT_TRUE(tree.key_for(2, RatchetKind::Application, 10));
  // Generations 5..9 stay reachable once each; 4 and below are gone.
  EXPECT_EQ(tree.key_for(2, RatchetKind::Application, 4).error(), MlsError::GenerationConsumed);
  for (std::uint32_t g = 5; g < 10; ++g) {
    auto k = tree.key_for(2, RatchetKind::Application, g);
    ASSERT_TRUE(k) << g;
    EXPECT_EQ(bytes_of(k->key), key(g));
    EXPECT_EQ(tree.key_for(2, RatchetKind::Application, g).error(), MlsError::GenerationConsumed);
  }
  // Moving on drops what fell out of the window.
  ASSERT_TRUE(tree.key_for(2, RatchetKind::Application, 12));
  // Generation 11 was skipped on the way to 12, so it is still open.
  EXPECT_TRUE(tree.key_for(2, RatchetKind::Application, 11));
}

TEST_F(RatchetWindow, ForwardDistanceAndLeafRange) {
  // Leaf 1 has taken nothing yet, so its next expected generation is 0 and 1000 is exactly at the
  // limit.
  EXPECT_TRUE(tree.key_for(1, RatchetKind::Application, 1000));
  EXPECT_EQ(tree.key_for(0, RatchetKind::Application, 1001).error(), MlsError::GenerationTooFar);
  // The distance counts from the next expected generation, not from zero.
  EXPECT_TRUE(tree.key_for(1, RatchetKind::Application, 2001));
  // Four leaves means indexes 0 to 3, so leaf 4 is refused as a sender.
  EXPECT_EQ(tree.key_for(4, RatchetKind::Application, 0).error(), MlsError::BadSender);
}

}  // namespace
}  // namespace tessary::mls
