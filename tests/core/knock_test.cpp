/*
 * Checks the knock, a fixed-size message that seals a blob pointer for one recipient. It is opened
 * with the key package's init private key and the recipient wallet. The fixture builds a key
 * package for wallet 0xa under the X-Wing suite, and a fixed pointer. Tests seal the pointer,
 * decode the bytes back into parts, open them, and check the refusal at each stage. Device key
 * pairing, the credential layout and the half-open key package lifetime are checked alongside.
 */
#include <gtest/gtest.h>

#include "core/device.hpp"
#include "core/knock.hpp"
#include "mls/key_package.hpp"
#include "mls/suite.hpp"
#include "tools/filled.hpp"

namespace tessary::core {

using tools::filled;
namespace {

class KnockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = generate_device_key_pair(system_rng());
    ASSERT_TRUE(device);
    const MemberCredential cred = make_credential(recipient_, device->public_key);
    // Lifetime {0, ~0ULL} makes the package valid at any time, so no test here depends on a clock.
    mls::KeyPackageParams params{cred.credential, device->private_key, {0, ~0ULL}, leaf_capabilities(), {}, {}};
    auto bundle = mls::build_key_package(*mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519), params, system_rng());
    ASSERT_TRUE(bundle);
    bundle_ = std::move(*bundle);
    // Every pointer field is set because opening compares the whole encoded pointer, so each field
    // must survive the round trip.
    pointer_.context = filled(1);
    pointer_.key = SecretArray<32>(filled(2));
    pointer_.chunks = 3;
    pointer_.length = 9000;
  }

  const ByteArray<32> recipient_ = filled(0xa);
  mls::KeyPackageBundle bundle_;
  Pointer pointer_;
};

TEST_F(KnockTest, SealsAndOpensOnlyForItsWallet) {
  auto knock = seal_knock(system_rng(), bundle_.key_package, recipient_, pointer_);
  ASSERT_TRUE(knock);
  ASSERT_EQ(knock->size(), kKnockSize);
  // Byte 0 is the class byte, 2 for a knock, and bytes 1 through 8 must equal the first eight
  // bytes of the key package ref.
  EXPECT_EQ((*knock)[0], 2);
  EXPECT_EQ(Bytes(knock->begin() + 1, knock->begin() + 9), Bytes(bundle_.ref.begin(), bundle_.ref.begin() + 8));

  auto parts = decode_knock(*knock);
  ASSERT_TRUE(parts);
  auto opened = open_sealed_bundle(*parts, bundle_.init_private_key, recipient_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(encode_blob_pointer(*opened), encode_blob_pointer(pointer_));

  // The same parts fail to open for wallet 0xb, so the recipient wallet is bound into the sealing
  // and not just the key.
  EXPECT_EQ(to_string(open_sealed_bundle(*parts, bundle_.init_private_key, filled(0xb)).error()),
            "sealed bytes did not open");
  KnockParts changed = *parts;
  // Flipping one bit in the eighth prefix byte also stops the open, so the prefix is authenticated
  // together with the sealed bytes.
  changed.prefix[7] ^= 1;
  EXPECT_EQ(to_string(open_sealed_bundle(changed, bundle_.init_private_key, recipient_).error()),
            "sealed bytes did not open");
}

TEST_F(KnockTest, RefusesOtherSuitesBeforeEncrypting) {
  mls::KeyPackage other = bundle_.key_package;
  // Suite 1 is refused by seal_knock before any encryption, with the suite printed as four hex
  // digits.
  other.cipher_suite = 1;
  EXPECT_EQ(to_string(seal_knock(system_rng(), other, recipient_, pointer_).error()),
            "cipher suite 0x0001 is not allowed");
}

TEST(Knock, DecodeRefusals) {
  Bytes wrong_class(kKnockSize, 0);
  wrong_class[0] = 1;
  Bytes short_knock(kKnockSize - 1, 0);
  // This has the right class byte but is one byte short; the message reports 1327, so kKnockSize
  // is 1328.
  short_knock[0] = 2;
  struct Case {
    Bytes bytes;
    std::string_view text;
  };
  // Empty input gets its own error rather than a class error.
  const Case cases[] = {
      {{}, "empty instruction data"},
      {wrong_class, "expected class 0x02, got 0x01"},
      {short_knock, "knock: length 1327 is not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(decode_knock(c.bytes).error()), c.text);
}

TEST(DeviceKeys, HalvesMustBelongTogether) {
  auto a = generate_device_key_pair(system_rng());
  auto b = generate_device_key_pair(system_rng());
  ASSERT_TRUE(a && b);
  // check_device_key_pair accepts a private key only with its own public half and returns the
  // pair; a's private key with b's public key is refused.
  auto good = check_device_key_pair(a->private_key, a->public_key);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->public_key, a->public_key);
  EXPECT_EQ(to_string(check_device_key_pair(a->private_key, b->public_key).error()),
            "library error: the device key halves do not belong together");

  // The credential identity is the 32-byte wallet followed by the device public key, and the
  // signature key is the device public key alone.
  const MemberCredential cred = make_credential(filled(0xc), a->public_key);
  const ByteArray<32> wallet = filled(0xc);
  Bytes identity(wallet.begin(), wallet.end());
  append(identity, a->public_key);
  EXPECT_EQ(cred.credential.identity, identity);
  EXPECT_EQ(cred.signature_key, Bytes(a->public_key.begin(), a->public_key.end()));
}

TEST(Lifetimes, HalfOpenInterval) {
  const mls::Lifetime life{100, 200};
  // The lifetime is half-open: 100, the start, is valid; 199 is the last valid value; 200, the
  // end, is not. The predicate and the checked form must agree at each point.
  for (auto [at, valid] : {std::pair{99ULL, false}, {100ULL, true}, {199ULL, true}, {200ULL, false}}) {
    EXPECT_EQ(key_package_valid_at(life, at), valid) << at;
    EXPECT_EQ(check_key_package_lifetime(life, at).has_value(), valid) << at;
  }
  EXPECT_EQ(to_string(check_key_package_lifetime(life, 200).error()),
            "key package valid from 100 until before 200, judged at 200");
}

}  // namespace
}  // namespace tessary::core
