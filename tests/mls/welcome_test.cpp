/*
 * Opens the interop Welcome vectors with the key package's init private key and a zero PSK secret,
 * then verifies the group info signature and the welcome confirmation. It opens them again through
 * a key store, which finds the bundle by the package's reference, and checks each failure path for
 * its error. A second test builds a Welcome on the product suite for two joiners, only the second
 * given a path secret. It sends it through the wire encoding and checks that each joiner recovers
 * the same group info and its own secrets.
 */
#include <gtest/gtest.h>

#include "mls/key_schedule.hpp"
#include "mls/welcome.hpp"
#include "tests/mls/test_rng.hpp"
#include "tests/mls/vectors.hpp"

namespace tessary::mls {
namespace {

using test::bytes_of;
using test::hx;

TEST(Welcome, InteropVectorOpensAndVerifies) {
  for (const auto& v : test::load_vectors("welcome.json")) {
    const auto& s = *find_suite(v["cipher_suite"].get<std::uint16_t>());
    auto kp_msg = decode_message(hx(v["key_package"]), WireFormat::KeyPackage);
    auto w_msg = decode_message(hx(v["welcome"]), WireFormat::Welcome);
    ASSERT_TRUE(kp_msg && w_msg);
    const auto& kp = std::get<KeyPackage>(kp_msg->body);
    const auto& welcome = std::get<Welcome>(w_msg->body);
    // The key package reference is what a Welcome's secrets entries are matched against.
    const auto ref = *key_package_ref(s, kp);
    // The same PSK value feeds both opening and the confirmation check, since both derive from it.
    const auto psk = zero_psk_secret(s);

    auto opened = open_welcome(s, welcome, ref, hx(v["init_priv"]), psk);
    ASSERT_TRUE(opened) << mls_error_text(opened.error());
    EXPECT_TRUE(verify_group_info(s, opened->group_info, hx(v["signer_pub"])));
    EXPECT_TRUE(verify_welcome_confirmation(s, opened->group_info, opened->secrets.joiner_secret, psk));

    // The same through storage, which finds the entry by the package's reference.
    MemoryKeyValueStore store;
    // The bundle carries no encryption private key, since opening a Welcome only uses the init
    // key.
    store_key_package(store, KeyPackageBundle{kp, ref, SecretBytes(hx(v["init_priv"])), {}});
    // The store form returns a pair: the opened Welcome and the bundle it matched.
    auto via_store = open_welcome(s, welcome, store, psk);
    ASSERT_TRUE(via_store);
    EXPECT_EQ(via_store->first.group_info, opened->group_info);

    // Faults: another private key, an unknown reference, a spoiled group info, a wrong signer.
    auto other_key = hx(v["init_priv"]);
    other_key[5] ^= 1;  // not a bit that X25519 clamping ignores
    EXPECT_EQ(open_welcome(s, welcome, ref, other_key, psk).error(), MlsError::DecryptionFailed);
    // A reference of the right length that names no secrets entry gives NotFound rather than a
    // decryption error.
    EXPECT_EQ(open_welcome(s, welcome, Bytes(ref.size(), 0), hx(v["init_priv"]), psk).error(), MlsError::NotFound);
    EXPECT_EQ(open_welcome(s, welcome, MemoryKeyValueStore{}, psk).error(), MlsError::NotFound);
    auto spoiled = welcome;
    spoiled.encrypted_group_info.back() ^= 1;
    // The group info is the HPKE context, so the secrets no longer open either.
    EXPECT_EQ(open_welcome(s, spoiled, ref, hx(v["init_priv"]), psk).error(), MlsError::DecryptionFailed);
    auto other_suite = welcome;
    other_suite.cipher_suite = kSuiteXWingAes256Sha384Ed25519;
    // The Welcome's suite field no longer matches the suite passed in, which is refused before
    // anything is opened.
    EXPECT_EQ(open_welcome(s, other_suite, ref, hx(v["init_priv"]), psk).error(), MlsError::UnsupportedSuite);
    auto forged = opened->group_info;
    // Changing the signer index alone breaks the signature.
    forged.signer += 1;
    EXPECT_EQ(verify_group_info(s, forged, hx(v["signer_pub"])).error(), MlsError::BadSignature);
    // A joiner secret other than the one sealed gives a different confirmation key, so the tag
    // does not match.
    EXPECT_EQ(verify_welcome_confirmation(s, opened->group_info, SecretBytes(Bytes(s.nh, 1)), psk).error(),
              MlsError::BadConfirmationTag);
  }
}

TEST(Welcome, ProductSuiteRoundTrip) {
  const auto& s = *find_suite(kSuiteXWingAes256Sha384Ed25519);
  test::CountingRng rng;
  const SecretBytes signer(Bytes(32, 0x22));

  MemoryKeyValueStore alice_store, bob_store;
  std::vector<WelcomeRecipient> recipients;
  std::vector<KeyPackageBundle> bundles;
  // Each pass uses the bundle count as its index, so the two members get different credentials and
  // signing keys (0x30 and 0x31).
  for (auto* store : {&alice_store, &bob_store}) {
    KeyPackageParams p;
    p.credential = Credential{CredentialType::Basic, Bytes(64, static_cast<std::uint8_t>(bundles.size())), {}};
    p.signature_private_key = SecretBytes(Bytes(32, static_cast<std::uint8_t>(0x30 + bundles.size())));
    p.lifetime = Lifetime{0, 1000};
    auto b = build_key_package(s, p, rng);
    ASSERT_TRUE(b);
    store_key_package(*store, *b);
    bundles.push_back(*b);
  }
  recipients.push_back({bundles[0].key_package, std::nullopt});
  recipients.push_back({bundles[1].key_package, SecretBytes(Bytes(48, 0x44))});

  const SecretBytes joiner(Bytes(48, 0x55));
  const auto psk = zero_psk_secret(s);
  GroupInfo gi;
  gi.group_context = GroupContext{1, s.id, Bytes(16, 0x66), 1, Bytes(48, 1), Bytes(48, 2), {}};
  // The epoch secrets come from the joiner secret and the PSK, so each joiner can recompute this
  // confirmation tag when verifying.
  auto epoch = derive_epoch_secrets_from_joiner(s, joiner, psk, gi.group_context);
  ASSERT_TRUE(epoch);
  gi.confirmation_tag = confirmation_tag(s, epoch->confirmation_key, gi.group_context.confirmed_transcript_hash);
  gi.signer = 0;
  // The group info is signed only after the signer and the confirmation tag are set.
  ASSERT_TRUE(sign_group_info(s, gi, signer));

  auto welcome = build_welcome(s, gi, joiner, psk, recipients, rng);
  ASSERT_TRUE(welcome);
  // Wrapping the Welcome in an MlsMessage and decoding it again makes the joiners read the wire
  // form, not the built object.
  const auto wire = encode(MlsMessage{1, *welcome});
  auto parsed = decode_message(wire, WireFormat::Welcome);
  ASSERT_TRUE(parsed);
  const auto& w = std::get<Welcome>(parsed->body);

  const std::pair<const MemoryKeyValueStore*, std::size_t> joiners[] = {{&alice_store, 0}, {&bob_store, 1}};
  for (const auto& [store, index] : joiners) {
    auto opened = open_welcome(s, w, *store, psk);
    ASSERT_TRUE(opened) << mls_error_text(opened.error());
    const auto& [ow, bundle] = *opened;
    EXPECT_EQ(bundle.ref, bundles[index].ref);
    EXPECT_EQ(ow.group_info, gi);
    EXPECT_EQ(ow.secrets.joiner_secret, joiner);
    EXPECT_EQ(ow.secrets.path_secret, recipients[index].path_secret);
    EXPECT_TRUE(verify_group_info(s, ow.group_info, *signature_public_key(s, signer)));
    EXPECT_TRUE(verify_welcome_confirmation(s, ow.group_info, ow.secrets.joiner_secret, psk));
  }
  // Secrets entries follow the order of the recipients, so the second entry names the second
  // member's reference.
  EXPECT_EQ(w.secrets[1].new_member, bundles[1].ref);
  // A welcome of another suite's key package is refused before anything is encrypted.
  auto foreign = recipients;
  // Only the key package's suite field is changed, to a suite other than the one building the
  // Welcome.
  foreign[0].key_package.cipher_suite = kSuiteX25519Aes128Sha256Ed25519;
  EXPECT_EQ(build_welcome(s, gi, joiner, psk, foreign, rng).error(), MlsError::UnsupportedSuite);
}

}  // namespace
}  // namespace tessary::mls
