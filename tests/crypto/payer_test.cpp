/*
 * Checks that a payer keypair built from a fixed seed gives a known public key and a known
 * signature of the empty message. It also checks that `new_payer_seed` takes its 32 bytes from
 * whatever `Rng` it is handed, and how each `PayerKeyError` kind is worded.
 */
#include "crypto/payer.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "crypto/ed25519.hpp"

namespace tessary::crypto {
namespace {

// RFC 8032 section 7.1, test 1.
TEST(PayerKeypair, FromSeedMatchesRfc8032) {
  const auto seed = SecretArray<32>(*from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  const PayerKeypair k = payer_from_seed(seed);
  EXPECT_EQ(to_hex(k.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, so signing the empty message with a fixed seed always gives
  // this one expected signature.
  EXPECT_EQ(to_hex(k.sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
            "595bbe24655141438e7a100b");
}

// A random source with fixed behaviour: when `works_` is set it writes each byte's own index, and
// otherwise it touches one byte and then reports `IoKind::Other`.
class ScriptedRng final : public Rng {
 public:
  explicit ScriptedRng(bool works) : works_(works) {}
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    if (!works_) {
      // Writing `out[0]` assumes the caller never asks for an empty fill.
      out[0] = 0xee;  // a partial fill must not leak out
      return unexpected(IoKind::Other);
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return {};
  }

 private:
  bool works_;
};

TEST(PayerKeypair, NewSeedComesFromTheRandomSource) {
  ScriptedRng good(true);
  auto seed = new_payer_seed(good);
  ASSERT_TRUE(seed);
  // Byte i of the fill is i, so a 32-byte seed reads 00 through 1f.
  EXPECT_EQ(to_hex(seed->view()), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  ScriptedRng broken(false);
  auto none = new_payer_seed(broken);
  ASSERT_FALSE(none);
  // A failed fill must come back as an error, never as a seed, and its text speaks of the
  // operating system's randomness.
  EXPECT_EQ(format_payer_key_error(none.error()), "the operating system gave no randomness for a new key");
}

TEST(PayerKeyError, Texts) {
  EXPECT_EQ(format_payer_key_error({PayerKeyError::Kind::Io, "entity not found"}),
            "cannot read the payer keypair file: entity not found");
  EXPECT_EQ(format_payer_key_error({PayerKeyError::Kind::Malformed, "not 64 bytes"}),
            "the payer keypair file is malformed: not 64 bytes");
  EXPECT_EQ(format_payer_key_error({PayerKeyError::Kind::PublicMismatch, {}}),
            "the payer keypair file's public half does not match");
}

}  // namespace
}  // namespace tessary::crypto
