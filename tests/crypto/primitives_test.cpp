/*
 * Tests hashing, HMAC, HKDF and AES-GCM against published answers, and tests HMAC and HKDF-Expand
 * against OpenSSL at the key and output lengths near each hash's block size. A threaded test runs
 * HMAC and SHA-256 interleaved on four threads and counts wrong results for each thread. The AEAD
 * tests cover tampering, wrong key sizes, AES-128 against AES-256, and sealing in place against
 * sealing in one call. A second block checks Ed25519 signing and verifying, and X25519 agreement,
 * against known answers.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "crypto/primitives.hpp"
#include "tests/crypto/vectors.hpp"

namespace tessary::crypto {
namespace {

using test::hx;

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha384(as_bytes("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

// RFC 4231 cases 1 and 6 (a key longer than the hash's block is hashed first).
TEST(Hmac, Rfc4231) {
  EXPECT_EQ(to_hex(hmac(HashAlg::Sha256, Bytes(20, 0x0b), as_bytes("Hi There")).view()),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // The 131-byte key is longer than SHA-384's 128-byte block, so `hmac` has to hash the key before
  // using it.
  EXPECT_EQ(to_hex(hmac(HashAlg::Sha384, Bytes(131, 0xaa), as_bytes("Test Using Larger Than Block-Size Key - Hash Key First")).view()),
            "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952");
}

// Against OpenSSL's own HMAC and HKDF, at the key lengths around each hash's block and the output
// lengths around whole blocks.
TEST(Hmac, MatchesOpenSsl) {
  for (const HashAlg alg : {HashAlg::Sha256, HashAlg::Sha384}) {
    const EVP_MD* md = alg == HashAlg::Sha256 ? EVP_sha256() : EVP_sha384();
    // These lengths straddle the 64-byte block of SHA-256 and the 128-byte block of SHA-384, and 0
    // covers the empty key.
    for (const std::size_t key_len : {0, 1, 32, 63, 64, 65, 127, 128, 129, 300}) {
      Bytes key(key_len);
      // The cast wraps i*7+1 modulo 256, so at i = 299 the byte is 2094 mod 256 = 46.
      for (std::size_t i = 0; i < key_len; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
      for (const std::size_t data_len : {0, 1, 200}) {
        const Bytes data(data_len, 0x5c);
        Bytes want(hash_size(alg));
        unsigned int len = 0;
        // An empty vector's `data()` may be null, so a pointer to a dummy byte is passed with
        // length 0 in its place.
        static const std::uint8_t kEmpty = 0;
        HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(), want.data(), &len);
        EXPECT_EQ(to_hex(hmac(alg, key, data).view()), to_hex(want)) << key_len << "/" << data_len;
      }
    }
    const std::size_t n = hash_size(alg);
    // 255*n is the largest output HKDF-Expand allows (8160 bytes for SHA-256), and n-1, n and n+1
    // check the edge of a whole block.
    for (const std::size_t out_len : {std::size_t{1}, n - 1, n, n + 1, 3 * n, 255 * n}) {
      const Bytes prk(n, 0x42), info{1, 2, 3};
      Bytes want(out_len);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
      // Expand-only mode makes OpenSSL use `prk` directly, without an extract step, which matches
      // what `hkdf_expand` is given.
      ASSERT_TRUE(ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(ctx, md) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, prk.data(), static_cast<int>(prk.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1);
      // `len` goes in as the buffer size and comes back as the number of bytes written.
      std::size_t len = want.size();
      ASSERT_EQ(EVP_PKEY_derive(ctx, want.data(), &len), 1);
      EVP_PKEY_CTX_free(ctx);
      auto got = hkdf_expand(alg, prk, info, out_len);
      ASSERT_TRUE(got);
      EXPECT_EQ(to_hex(got->view()), to_hex(want)) << out_len;
    }
  }
}

// Each thread hashes on its own reused context.
TEST(Hmac, ThreadsDoNotShareAContext) {
  const Bytes key(48, 3);
  const SecretBytes want = hmac(HashAlg::Sha384, key, as_bytes("x"));
  // Each thread counts into its own slot, so the counters need no lock.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The `sha256` call between `hmac` calls means any state one call left behind would show
        // up as a wrong HMAC here.
        if (!(hmac(HashAlg::Sha384, key, as_bytes("x")) == want)) ++wrong[t];
        (void)sha256(as_bytes("y"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// RFC 5869 test case 1.
TEST(Hkdf, Rfc5869Case1) {
  const Bytes ikm(22, 0x0b);
  // 42 bytes is not a multiple of 32, so the last expand block is cut short.
  auto okm = hkdf_sha256(hx("000102030405060708090a0b0c"), ikm, hx("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(okm->view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // 255*32+1 = 8161 bytes is one past the limit, so the call has to fail.
  EXPECT_FALSE(hkdf_expand(HashAlg::Sha256, Bytes(32, 1), {}, 255 * 32 + 1));
}

TEST(AesGcm, SealOpenAndTamper) {
  const Bytes key(32, 7), nonce(12, 9), aad{1, 2, 3};
  const Bytes pt = {'h', 'i'};
  auto ct = aes256gcm_seal(key, nonce, aad, pt);
  ASSERT_TRUE(ct);
  // GCM appends a 16-byte tag, so the 2-byte plaintext seals to 18 bytes.
  EXPECT_EQ(ct->size(), pt.size() + 16);
  auto back = aes256gcm_open(key, nonce, aad, *ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->view().begin(), back->view().end()), pt);
  Bytes bad = *ct;
  // Flipping one ciphertext bit, and further down changing the AAD, must each fail authentication.
  bad[0] ^= 1;
  EXPECT_EQ(aes256gcm_open(key, nonce, aad, bad).error(), CryptoError::AeadDecryptionError);
  EXPECT_EQ(aes256gcm_open(key, nonce, Bytes{1, 2}, *ct).error(), CryptoError::AeadDecryptionError);
  // `aes256gcm_seal` takes only 32-byte keys.
  EXPECT_EQ(aes256gcm_seal(Bytes(16, 0), nonce, aad, pt).error(), CryptoError::InvalidLength);
  // The thread's context carries nothing from a refused open or another key size into the next use.
  EXPECT_EQ(*aes256gcm_seal(key, nonce, aad, pt), *ct);
  // The same 16-byte key length is accepted once AES-128-GCM is chosen explicitly.
  auto short_key = aead_seal(AeadAlg::Aes128Gcm, Bytes(16, 7), nonce, aad, pt);
  ASSERT_TRUE(short_key);
  EXPECT_NE(*short_key, *ct);
  auto opened = aead_open(AeadAlg::Aes128Gcm, Bytes(16, 7), nonce, aad, *short_key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), pt);
  // Sealing with AES-256 after using AES-128 still reproduces the first ciphertext.
  EXPECT_EQ(*aes256gcm_seal(key, nonce, aad, pt), *ct);
}

TEST(AesGcm, SealedInPlaceMatchesOneShot) {
  const Bytes key(32, 7), nonce(12, 9), aad{1, 2, 3};
  // The lengths cover empty, one byte, exactly one block, and many blocks that do not end on a
  // block boundary.
  for (const std::size_t n : {0, 1, 16, 1100}) {
    Bytes pt(n);
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i * 31 + 5);
    Bytes buffer = pt;
    // The tag room is filled with 0xEE so that the comparison shows the tag really overwrote it.
    buffer.resize(n + kAeadTagSize, 0xEE);
    ASSERT_TRUE(aead_seal_in_place(AeadAlg::Aes256Gcm, key, nonce, aad, buffer));
    EXPECT_EQ(buffer, *aes256gcm_seal(key, nonce, aad, pt)) << n;
  }
  // A buffer smaller than the tag cannot hold the output.
  Bytes too_short(kAeadTagSize - 1);
  EXPECT_EQ(aead_seal_in_place(AeadAlg::Aes256Gcm, key, nonce, aad, too_short).error(), CryptoError::InvalidLength);
}

// NIST GCM test case 14 (AES-256, zero key and IV, one zero block).
TEST(AesGcm, NistVector) {
  // One 16-byte block gives 16 ciphertext bytes plus a 16-byte tag, which is 64 hex digits.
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
  const std::string want =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
      "d25bf5f0595bbe24655141438e7a100b";
  EXPECT_EQ(to_hex(*sig), want);
  EXPECT_TRUE(ed25519_verify(*pk, {}, *sig));
  // A one-byte message differs from the empty one, so the same signature must not verify.
  EXPECT_FALSE(ed25519_verify(*pk, Bytes{0}, *sig));

  // Kept expanded, the key signs the same.
  auto key = Ed25519SigningKey::from_seed(seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), *pk);
  EXPECT_EQ(to_hex(*key->sign({})), want);
  // Only a 32-byte seed is accepted, and a default-constructed key refuses to sign.
  EXPECT_EQ(Ed25519SigningKey::from_seed(Bytes(31, 1)).error(), CryptoError::InvalidPrivateKey);
  EXPECT_EQ(Ed25519SigningKey{}.sign({}).error(), CryptoError::InvalidPrivateKey);
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748SharedSecret) {
  const Bytes a = *from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes b_pub = *from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(to_hex(*x25519_public(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto ss = x25519(a, b_pub);
  ASSERT_TRUE(ss);
  EXPECT_EQ(to_hex(ss->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // An all-zero peer key makes the call fail instead of returning a secret.
  EXPECT_FALSE(x25519(a, Bytes(32, 0)));
}

}  // namespace
}  // namespace tessary::crypto
