#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "crypto/primitives.hpp"

namespace tessary::crypto {
namespace {

Bytes hx(std::string_view s) { return *from_hex(s); }

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha384(as_bytes("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

// RFC 5869 test case 1.
TEST(Hkdf, Rfc5869Case1) {
  const Bytes ikm(22, 0x0b);
  auto okm = hkdf_sha256(hx("000102030405060708090a0b0c"), ikm, hx("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(okm->view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_FALSE(hkdf_expand(HashAlg::Sha256, Bytes(32, 1), {}, 255 * 32 + 1));
}

TEST(AesGcm, SealOpenAndTamper) {
  const Bytes key(32, 7), nonce(12, 9), aad{1, 2, 3};
  const Bytes pt = {'h', 'i'};
  auto ct = aes256gcm_seal(key, nonce, aad, pt);
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), pt.size() + 16);
  auto back = aes256gcm_open(key, nonce, aad, *ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->view().begin(), back->view().end()), pt);
  Bytes bad = *ct;
  bad[0] ^= 1;
  EXPECT_EQ(aes256gcm_open(key, nonce, aad, bad).error(), CryptoError::AeadDecryptionError);
  EXPECT_EQ(aes256gcm_open(key, nonce, Bytes{1, 2}, *ct).error(), CryptoError::AeadDecryptionError);
  EXPECT_EQ(aes256gcm_seal(Bytes(16, 0), nonce, aad, pt).error(), CryptoError::InvalidLength);
}

// NIST GCM test case 14 (AES-256, zero key and IV, one zero block).
TEST(AesGcm, NistVector) {
  auto ct = aes256gcm_seal(Bytes(32, 0), Bytes(12, 0), {}, Bytes(16, 0));
  ASSERT_TRUE(ct);
  EXPECT_EQ(to_hex(*ct), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

}  // namespace
}  // namespace tessary::crypto

#include "crypto/ed25519.hpp"

namespace tessary::crypto {
namespace {

// RFC 8032 test 1.
TEST(Ed25519, Rfc8032Test1) {
  const Bytes seed = *from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pk = ed25519_public_from_seed(seed);
  ASSERT_TRUE(pk);
  EXPECT_EQ(to_hex(*pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = ed25519_sign(seed, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(to_hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(*pk, {}, *sig));
  EXPECT_FALSE(ed25519_verify(*pk, Bytes{0}, *sig));
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748SharedSecret) {
  const Bytes a = *from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes b_pub = *from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(to_hex(*x25519_public(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto ss = x25519(a, b_pub);
  ASSERT_TRUE(ss);
  EXPECT_EQ(to_hex(ss->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(x25519(a, Bytes(32, 0)));
}

}  // namespace
}  // namespace tessary::crypto
