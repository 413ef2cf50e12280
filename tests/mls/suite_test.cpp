/*
 * Checks the cipher suite's primitives against the crypto-basics vectors: reference hashing,
 * labelled expansion and derivation, tree secrets, labelled signatures and labelled HPKE
 * encryption. It also checks the product suite's table entry, its HPKE key and KEM output sizes,
 * and the suite lookup errors. Encryption draws its randomness from CountingRng, so every run
 * produces the same bytes.
 */
#include <gtest/gtest.h>

#include "mls/suite.hpp"
#include "tests/mls/test_rng.hpp"
#include "tests/mls/vectors.hpp"

namespace tessary::mls {
namespace {

using test::bytes_of;
using test::hx;

// The suite named by a vector is dereferenced directly, so every vector must name a suite that
// find_suite knows.
const CipherSuite& suite_of(const nlohmann::json& v) { return *find_suite(v["cipher_suite"].get<std::uint16_t>()); }

TEST(CryptoBasics, MatchVectors) {
  for (const auto& v : test::load_vectors("crypto-basics.json")) {
    const auto& s = suite_of(v);
    const auto& rh = v["ref_hash"];
    EXPECT_EQ(ref_hash(s, rh["label"].get<std::string>(), hx(rh["value"])), hx(rh["out"]));

    const auto& ewl = v["expand_with_label"];
    auto expanded = expand_with_label(s, hx(ewl["secret"]), ewl["label"].get<std::string>(), hx(ewl["context"]),
                                      ewl["length"].get<std::size_t>());
    ASSERT_TRUE(expanded);
    EXPECT_EQ(bytes_of(*expanded), hx(ewl["out"]));

    const auto& ds = v["derive_secret"];
    auto derived = derive_secret(s, hx(ds["secret"]), ds["label"].get<std::string>());
    ASSERT_TRUE(derived);
    EXPECT_EQ(bytes_of(*derived), hx(ds["out"]));

    const auto& dts = v["derive_tree_secret"];
    auto tree = derive_tree_secret(s, hx(dts["secret"]), dts["label"].get<std::string>(),
                                   dts["generation"].get<std::uint32_t>(), dts["length"].get<std::size_t>());
    ASSERT_TRUE(tree);
    EXPECT_EQ(bytes_of(*tree), hx(dts["out"]));

    const auto& swl = v["sign_with_label"];
    const auto label = swl["label"].get<std::string>();
    const auto content = hx(swl["content"]);
    // The public key is derived from the private key and must equal the vector's.
    EXPECT_EQ(*signature_public_key(s, hx(swl["priv"])), hx(swl["pub"]));
    EXPECT_TRUE(verify_with_label(s, hx(swl["pub"]), label, content, hx(swl["signature"])));
    // Ed25519 is deterministic, so our signature is the vector's.
    EXPECT_EQ(*sign_with_label(s, hx(swl["priv"]), label, content), hx(swl["signature"]));
    // Appending to the label makes verification fail, which shows the label is part of what is
    // signed.
    EXPECT_FALSE(verify_with_label(s, hx(swl["pub"]), label + "x", content, hx(swl["signature"])));
  }
}

TEST(CryptoBasics, EncryptWithLabelMatchesVectors) {
  // One generator serves every vector, so each encryption draws fresh bytes. Our ciphertexts
  // therefore differ from the vector's and are only checked by decrypting them.
  test::CountingRng rng;
  for (const auto& v : test::load_vectors("crypto-basics.json")) {
    const auto& s = suite_of(v);
    const auto& e = v["encrypt_with_label"];
    const auto label = e["label"].get<std::string>();
    const auto context = hx(e["context"]);
    // Opening the vector's own ciphertext checks decryption against another implementation before
    // the round trip below.
    auto plain = decrypt_with_label(s, hx(e["priv"]), label, context, hx(e["kem_output"]), hx(e["ciphertext"]));
    ASSERT_TRUE(plain);
    EXPECT_EQ(bytes_of(*plain), hx(e["plaintext"]));

    auto sealed = encrypt_with_label(s, hx(e["pub"]), label, context, hx(e["plaintext"]), rng);
    ASSERT_TRUE(sealed);
    auto back = decrypt_with_label(s, hx(e["priv"]), label, context, sealed->kem_output, sealed->ciphertext);
    ASSERT_TRUE(back);
    EXPECT_EQ(bytes_of(*back), hx(e["plaintext"]));
    // The label and the context are both bound.
    EXPECT_EQ(decrypt_with_label(s, hx(e["priv"]), label + "x", context, sealed->kem_output, sealed->ciphertext)
                  .error(),
              MlsError::DecryptionFailed);
    // An empty context also fails to open the ciphertext made with the vector's context.
    EXPECT_EQ(decrypt_with_label(s, hx(e["priv"]), label, {}, sealed->kem_output, sealed->ciphertext).error(),
              MlsError::DecryptionFailed);
  }
}

TEST(CryptoBasics, EncryptWithLabelOnTheProductSuite) {
  const auto& s = *find_suite(kSuiteXWingAes256Sha384Ed25519);
  test::CountingRng rng;
  // The key pair comes from the counting generator, so the sizes below are checked on the same
  // keys every run.
  auto kp = generate_hpke_key_pair(s, rng);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->public_key.size(), 1216u);
  const Bytes plain = {1, 2, 3};
  auto sealed = encrypt_with_label(s, kp->public_key, "Welcome", Bytes{9}, plain, rng);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->kem_output.size(), 1120u);
  auto back = decrypt_with_label(s, kp->private_key, "Welcome", Bytes{9}, sealed->kem_output, sealed->ciphertext);
  ASSERT_TRUE(back);
  EXPECT_EQ(bytes_of(*back), plain);
}

TEST(CryptoBasics, SuiteTable) {
  const auto* product = find_suite(kSuiteXWingAes256Sha384Ed25519);
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->nh, 48u);
  EXPECT_EQ(product->nk, 32u);
  EXPECT_EQ(product->hpke.kem, crypto::hpke::KemId::XWing);
  EXPECT_EQ(product->hpke.kdf, crypto::hpke::KdfId::HkdfSha384);
  EXPECT_EQ(product->hpke.aead, crypto::hpke::AeadId::Aes256Gcm);
  // The reference hash output length equals the value checked for nh above.
  EXPECT_EQ(ref_hash(*product, "x", {}).size(), 48u);
  // find_suite reports an unknown id as nullptr, while require_suite reports it as the
  // UnsupportedSuite error.
  EXPECT_EQ(find_suite(0x0002), nullptr);
  EXPECT_EQ(require_suite(0x0003).error(), MlsError::UnsupportedSuite);
  // An output past HKDF's 255 blocks fails instead of wrapping the u16 length.
  EXPECT_EQ(expand_with_label(*product, Bytes(48, 1), "x", {}, 255 * 48 + 1).error(), MlsError::Crypto);
}

}  // namespace
}  // namespace tessary::mls
