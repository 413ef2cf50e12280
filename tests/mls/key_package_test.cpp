/*
 * Checks key packages of the product suite: building, the wire round trip, lifetime bounds, each
 * refused field, storage of the private halves, and signatures of interop packages. The fixture
 * builds one last-resort package in SetUp with a counting random source. Tests that change a field
 * call resign first, so that only that change is judged.
 */
#include <gtest/gtest.h>

#include "mls/key_package.hpp"
#include "tests/mls/test_rng.hpp"
#include "tests/mls/vectors.hpp"

namespace tessary::mls {
namespace {

using test::bytes_of;

// A product key package: suite 0x004E, a 64-byte basic identity, valid from 100 until before 200.
class ProductKeyPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    params.credential = Credential{CredentialType::Basic, Bytes(64, 0xAB), {}};
    params.signature_private_key = SecretBytes(Bytes(32, 0x11));
    params.lifetime = Lifetime{100, 200};
    params.capabilities = Capabilities{{kProtocolVersionMls10}, {s.id}, {kExtensionLastResort}, {}, {1}};
    params.extensions = {last_resort_extension()};
    // This overload takes no store, so the private halves stay only in the bundle.
    auto built = build_key_package(s, params, rng);
    ASSERT_TRUE(built);
    bundle = std::move(*built);
  }

  // Signs again after a field was changed, so that only the change itself is judged.
  void resign(KeyPackage& kp) const {
    // The leaf node is signed first because the package's signed content includes it.
    kp.leaf_node.signature = *sign_with_label(s, params.signature_private_key, "LeafNodeTBS",
                                              leaf_node_tbs(kp.leaf_node, {}));
    kp.signature = *sign_with_label(s, params.signature_private_key, "KeyPackageTBS", key_package_tbs(kp));
  }

  const CipherSuite& s = *find_suite(kSuiteXWingAes256Sha384Ed25519);
  test::CountingRng rng;
  KeyPackageParams params;
  KeyPackageBundle bundle;
};

TEST_F(ProductKeyPackage, BuiltEncodedParsedAndValidated) {
  const auto wire = encode(MlsMessage{1, bundle.key_package});
  auto msg = decode_message(wire, WireFormat::KeyPackage);
  ASSERT_TRUE(msg);
  const auto& kp = std::get<KeyPackage>(msg->body);
  EXPECT_EQ(kp, bundle.key_package);
  EXPECT_TRUE(validate_key_package(kp, 150, s.id));
  EXPECT_TRUE(is_last_resort(kp));
  EXPECT_EQ(kp.leaf_node.signature_key, *signature_public_key(s, params.signature_private_key));
  // Init and leaf encryption keys must differ, which RefusedFields also checks from the other
  // side.
  EXPECT_NE(kp.init_key, kp.leaf_node.encryption_key);

  auto ref = key_package_ref(s, kp);
  ASSERT_TRUE(ref);
  // The reference is a hash of the package, 48 bytes in this SHA-384 suite.
  EXPECT_EQ(ref->size(), 48u);
  EXPECT_EQ(*ref, bundle.ref);
}

TEST_F(ProductKeyPackage, LifetimeBounds) {
  struct Case {
    std::uint64_t at;
    bool valid;
  };
  // 100 and 199 are the first and last accepted times of Lifetime{100, 200}, while 99 and 200 fall
  // outside it.
  for (const auto& c : {Case{99, false}, Case{100, true}, Case{199, true}, Case{200, false}}) {
    const auto got = validate_key_package(bundle.key_package, c.at);
    EXPECT_EQ(got.has_value(), c.valid) << c.at;
    if (!c.valid) {
      EXPECT_EQ(got.error(), MlsError::Lifetime) << c.at;
    }
  }
}

TEST_F(ProductKeyPackage, RefusedFields) {
  struct Case {
    const char* name;
    void (*spoil)(KeyPackage&);
    bool resign;
    MlsError error;
  };
  // Cases with resign false show that any change under a signature is caught. Those with resign
  // true are signed again, so the specific field check must fire.
  const Case cases[] = {
      {"package signature", [](KeyPackage& k) { k.signature[0] ^= 1; }, false, MlsError::BadSignature},
      {"leaf signature", [](KeyPackage& k) { k.leaf_node.signature[0] ^= 1; }, false, MlsError::BadSignature},
      {"unsigned change", [](KeyPackage& k) { k.leaf_node.lifetime.not_after = 1000; }, false, MlsError::BadSignature},
      {"suite outside the table", [](KeyPackage& k) { k.cipher_suite = 3; }, true, MlsError::UnsupportedSuite},
      {"version", [](KeyPackage& k) { k.version = 2; }, true, MlsError::UnsupportedVersion},
      {"leaf source",
       [](KeyPackage& k) { k.leaf_node.leaf_node_source = LeafNodeSource::Update; }, true,
       MlsError::InvalidKeyPackage},
      {"init key reused as leaf key", [](KeyPackage& k) { k.init_key = k.leaf_node.encryption_key; }, true,
       MlsError::InvalidKeyPackage},
  };
  for (const auto& c : cases) {
    auto kp = bundle.key_package;
    c.spoil(kp);
    // Without re-signing, every field case would fail on the signature instead.
    if (c.resign) resign(kp);
    const auto got = validate_key_package(kp, 150);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
  // A valid package of a suite the caller does not accept.
  EXPECT_EQ(validate_key_package(bundle.key_package, 150, kSuiteX25519Aes128Sha256Ed25519).error(),
            MlsError::UnsupportedSuite);
}

TEST_F(ProductKeyPackage, PrivatePartsLiveInTheCallersStorage) {
  MemoryKeyValueStore store;
  // The bundle from SetUp was never stored, so it is added here first.
  store_key_package(store, bundle);
  auto loaded = load_key_package(store, bundle.ref);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->key_package, bundle.key_package);
  EXPECT_EQ(loaded->init_private_key, bundle.init_private_key);
  EXPECT_EQ(loaded->encryption_private_key, bundle.encryption_private_key);
  EXPECT_EQ(loaded->ref, bundle.ref);

  // A second package, built straight into storage, gets its own fresh keys and entry.
  auto other = build_key_package(s, params, store, rng);
  ASSERT_TRUE(other);
  EXPECT_NE(other->key_package.init_key, bundle.key_package.init_key);
  // Two entries: the stored bundle and the one built into storage.
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(load_key_package(store, other->ref)->init_private_key, other->init_private_key);

  delete_key_package(store, bundle.ref);
  EXPECT_EQ(load_key_package(store, bundle.ref).error(), MlsError::NotFound);
  EXPECT_TRUE(load_key_package(store, other->ref));
  // A damaged entry is an error, not a crash.
  store.put(as_bytes("mls/key_package/x"), Bytes{0x00, 0x01});
  EXPECT_FALSE(load_key_package(store, as_bytes("x")));
}

TEST(KeyPackageVectors, InteropKeyPackagesVerify) {
  // The messages vectors carry key packages of several suites; ours must verify their signatures.
  int checked = 0;
  for (const auto& e : test::load_vectors("messages.json")) {
    auto msg = decode_message(test::hx(e["mls_key_package"]), WireFormat::KeyPackage);
    ASSERT_TRUE(msg);
    const auto& kp = std::get<KeyPackage>(msg->body);
    // Packages of suites outside the table are skipped, and at least one must still be checked.
    if (!find_suite(kp.cipher_suite)) continue;
    // Validating at not_before puts every vector inside its lifetime, whatever the current time.
    const auto at = kp.leaf_node.lifetime.not_before;
    EXPECT_TRUE(validate_key_package(kp, at)) << checked;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tessary::mls
