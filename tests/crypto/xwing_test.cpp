// X-Wing (ML-KEM-768 + X25519, SHA3-256 combiner), final draft form.
#include "crypto/xwing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/hex.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/sha3.hpp"
#include "tests/crypto/vectors.hpp"

namespace tessary::crypto {
namespace {

using test::field;
using test::hex_of;
using test::load_vectors;

TEST(XWing, VectorsEveryField) {
  // Without at least one vector the loop would pass without checking anything.
  const auto vectors = load_vectors("xwing.json");
  ASSERT_GE(vectors.size(), 1u);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("vector " + std::to_string(i));
    const auto& v = vectors[i];
    const Bytes seed = field(v, "seed");
    const Bytes pk = field(v, "pk");
    const Bytes ct = field(v, "ct");
    const std::string ss = hex_of(field(v, "ss"));

    auto kp = xwing_keygen(seed);
    ASSERT_TRUE(kp);
    EXPECT_EQ(hex_of(kp->secret), hex_of(field(v, "sk")));
    EXPECT_EQ(hex_of(kp->public_key), hex_of(pk));

    // Passing `eseed` makes encapsulation deterministic, so the ciphertext and secret can be
    // compared exactly.
    auto enc = xwing_encaps(pk, BytesView{field(v, "eseed")});
    ASSERT_TRUE(enc);
    EXPECT_EQ(hex_of(enc->ciphertext), hex_of(ct));
    EXPECT_EQ(hex_of(enc->shared), ss);

    auto dec = xwing_decaps(BytesView{field(v, "sk")}, ct);
    ASSERT_TRUE(dec);
    EXPECT_EQ(hex_of(*dec), ss);

    // Decapsulating with the key expanded from the seed must give the same secret as decapsulating
    // with the serialized `sk`.
    auto expanded = xwing_expand(seed);
    ASSERT_TRUE(expanded);
    EXPECT_EQ(hex_of(expanded->public_key), hex_of(pk));
    auto dec2 = xwing_decaps(*expanded, ct);
    ASSERT_TRUE(dec2);
    EXPECT_EQ(hex_of(*dec2), ss);
  }
}

// The layout the vectors fix, spelt out: eseed = m ‖ ek_X, ct = ct_M ‖ X25519(ek_X, G), and the combiner
// SHA3-256(ss_M ‖ ss_X ‖ ct_X ‖ pk_X ‖ "\.//^\").
TEST(XWing, LayoutAndCombiner) {
  const nlohmann::json v = load_vectors("xwing.json").at(0);
  const Bytes seed = field(v, "seed");
  const Bytes pk = field(v, "pk");
  const Bytes eseed = field(v, "eseed");
  const Bytes ct = field(v, "ct");

  // The seed expands to 96 bytes: the first 64 seed ML-KEM key generation and the last 32 are the
  // X25519 secret.
  const auto expanded = shake256(seed, 96);
  ASSERT_TRUE(expanded);
  auto mlkem = mlkem768_keygen(expanded->view().first(64));
  ASSERT_TRUE(mlkem);
  // The public key is the 1184-byte ML-KEM key followed by 32 bytes of X25519 public key, 1216
  // bytes in all.
  EXPECT_EQ(hex_of(BytesView{pk}.first(1184)), hex_of(mlkem->encaps_key));
  EXPECT_EQ(hex_of(BytesView{pk}.subspan(1184)), hex_of(*x25519_public(expanded->view().subspan(64))));

  // The first 32 bytes of `eseed` are the ML-KEM encapsulation randomness, and the last 32 are the
  // ephemeral X25519 secret.
  auto enc_m = mlkem768_encaps_derand(mlkem->encaps_key, BytesView{eseed}.first(32));
  ASSERT_TRUE(enc_m);
  EXPECT_EQ(hex_of(BytesView{ct}.first(1088)), hex_of(enc_m->ciphertext));
  // The ciphertext is the 1088-byte ML-KEM ciphertext followed by the 32-byte ephemeral X25519
  // public key.
  const BytesView ct_x = BytesView{ct}.subspan(1088);
  EXPECT_EQ(hex_of(ct_x), hex_of(*x25519_public(BytesView{eseed}.subspan(32))));

  auto ss_x = x25519(BytesView{eseed}.subspan(32), BytesView{pk}.subspan(1184));
  ASSERT_TRUE(ss_x);
  Bytes input(enc_m->shared.view().begin(), enc_m->shared.view().end());
  append(input, *ss_x);
  append(input, ct_x);
  append(input, BytesView{pk}.subspan(1184));
  append(input, "\\.//^\\");
  // Four 32-byte parts plus the 6-byte label give 134 bytes.
  ASSERT_EQ(input.size(), 32u + 32 + 32 + 32 + 6);
  EXPECT_EQ(hex_of(*sha3_256(input)), hex_of(field(v, "ss")));
}

TEST(XWing, TamperedCiphertext) {
  const nlohmann::json v = load_vectors("xwing.json").at(0);
  const Bytes sk = field(v, "sk");
  const Bytes ct = field(v, "ct");
  const std::string ss = hex_of(field(v, "ss"));
  // ML-KEM half: implicit rejection, a different key, the same on every call.
  Bytes bad_m = ct;
  // Byte 5 lies inside the ML-KEM ciphertext, which ends at byte 1088.
  bad_m[5] ^= 0x10;
  auto r1 = xwing_decaps(BytesView{sk}, bad_m);
  auto r2 = xwing_decaps(BytesView{sk}, bad_m);
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(hex_of(*r1), ss);
  // Implicit rejection is deterministic, so two calls with the same input must agree.
  EXPECT_EQ(hex_of(*r1), hex_of(*r2));
  // X25519 half: a different key too.
  Bytes bad_x = ct;
  // Byte 1100 lies in the X25519 half, bytes 1088 through 1119.
  bad_x[1100] ^= 0x01;
  auto r3 = xwing_decaps(BytesView{sk}, bad_x);
  ASSERT_TRUE(r3);
  EXPECT_NE(hex_of(*r3), ss);
  EXPECT_NE(hex_of(*r3), hex_of(*r1));
  // A low-order X25519 point is refused rather than used.
  Bytes zero_x = ct;
  // This zeroes the whole 32-byte X25519 half of the ciphertext.
  std::fill(zero_x.begin() + 1088, zero_x.end(), 0);
  EXPECT_EQ(xwing_decaps(BytesView{sk}, zero_x).error(), CryptoError::InvalidPublicKey);
}

TEST(XWing, RefusesMalformedInputs) {
  const nlohmann::json v = load_vectors("xwing.json").at(0);
  const Bytes pk = field(v, "pk");
  const Bytes eseed = field(v, "eseed");
  const Bytes ct = field(v, "ct");
  const Bytes sk = field(v, "sk");

  EXPECT_EQ(xwing_keygen(Bytes(31, 1)).error(), CryptoError::InvalidLength);
  // 1215 is one byte short of the 1216-byte public key.
  EXPECT_EQ(xwing_encaps(BytesView{pk}.first(1215), BytesView{eseed}).error(), CryptoError::InvalidPublicKey);
  // `eseed` needs 64 bytes, 32 for each half.
  EXPECT_EQ(xwing_encaps(BytesView{pk}, BytesView{eseed}.first(63)).error(), CryptoError::InvalidLength);
  EXPECT_EQ(xwing_decaps(BytesView{sk}.first(31), ct).error(), CryptoError::InvalidPrivateKey);
  // 1119 is one byte short of 1088 + 32 = 1120.
  EXPECT_EQ(xwing_decaps(BytesView{sk}, BytesView{ct}.first(1119)).error(), CryptoError::InvalidLength);

  // An ML-KEM coefficient of 4095 (≥ q) in the public key.
  Bytes bad_m = pk;
  // The first 12-bit coefficient is byte 0 plus the low nibble of byte 1, so 0xFF | 0x0F<<8 gives
  // 4095.
  bad_m[0] = 0xFF;
  bad_m[1] |= 0x0F;
  EXPECT_EQ(xwing_encaps(BytesView{bad_m}, BytesView{eseed}).error(), CryptoError::InvalidPublicKey);
  // A low-order X25519 public half.
  Bytes bad_x = pk;
  // This zeroes the 32-byte X25519 part that follows the 1184 ML-KEM bytes.
  std::fill(bad_x.begin() + 1184, bad_x.end(), 0);
  EXPECT_EQ(xwing_encaps(BytesView{bad_x}, BytesView{eseed}).error(), CryptoError::InvalidPublicKey);
}

TEST(XWing, RandomRoundTrips) {
  // Twenty fresh keypairs and encapsulations from the system randomness must each round-trip to
  // the same secret.
  for (int i = 0; i < 20; ++i) {
    auto kp = xwing_generate(system_rng());
    ASSERT_TRUE(kp);
    auto enc = xwing_encaps(kp->public_key, system_rng());
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->ciphertext.size(), kXWingCiphertextSize);
    auto ss = xwing_decaps(BytesView{kp->secret}, enc->ciphertext);
    ASSERT_TRUE(ss);
    EXPECT_EQ(hex_of(*ss), hex_of(enc->shared));
  }
}

}  // namespace
}  // namespace tessary::crypto
