/*
 * Replays the interop key-schedule, PSK and transcript-hash vectors through the key schedule API.
 * Each key-schedule vector is a chain of epochs: the group context is rebuilt from the vector,
 * every derived secret is compared, and the epoch's init secret is fed into the next. A mismatch
 * early therefore breaks all later epochs.
 */
#include <gtest/gtest.h>

#include "mls/key_schedule.hpp"
#include "tests/mls/vectors.hpp"

namespace tessary::mls {
namespace {

using test::bytes_of;
using test::hx;

TEST(KeySchedule, EpochsMatchVectors) {
  for (const auto& v : test::load_vectors("key-schedule.json")) {
    const auto& s = *find_suite(v["cipher_suite"].get<std::uint16_t>());
    SecretBytes init(hx(v["initial_init_secret"]));
    // Epochs count from 0 and rise by one per vector entry, matching the context each entry was
    // built with.
    std::uint64_t epoch = 0;
    for (const auto& e : v["epochs"]) {
      const GroupContext ctx{kProtocolVersionMls10, s.id, hx(v["group_id"]), epoch, hx(e["tree_hash"]),
                             hx(e["confirmed_transcript_hash"]), {}};
      EXPECT_EQ(encode(ctx), hx(e["group_context"]));
      auto secrets = derive_epoch_secrets(s, init, hx(e["commit_secret"]), hx(e["psk_secret"]), ctx);
      ASSERT_TRUE(secrets);
      const std::pair<const char*, const SecretBytes*> checks[] = {
          {"joiner_secret", &secrets->joiner_secret},
          {"welcome_secret", &secrets->welcome_secret},
          {"sender_data_secret", &secrets->sender_data_secret},
          {"encryption_secret", &secrets->encryption_secret},
          {"exporter_secret", &secrets->exporter_secret},
          {"external_secret", &secrets->external_secret},
          {"confirmation_key", &secrets->confirmation_key},
          {"membership_key", &secrets->membership_key},
          {"resumption_psk", &secrets->resumption_psk},
          {"epoch_authenticator", &secrets->epoch_authenticator},
          {"init_secret", &secrets->init_secret},
      };
      for (const auto& [name, value] : checks) EXPECT_EQ(bytes_of(*value), hx(e[name])) << name << " epoch " << epoch;

      // The welcome secret derived from the joiner secret alone must equal the one from the full
      // schedule, and so must the epoch secret a joiner gets.
      auto welcome = derive_welcome_secret(s, secrets->joiner_secret, hx(e["psk_secret"]));
      EXPECT_EQ(bytes_of(*welcome), hx(e["welcome_secret"]));
      auto joined = derive_epoch_secrets_from_joiner(s, secrets->joiner_secret, hx(e["psk_secret"]), ctx);
      EXPECT_EQ(joined->epoch_secret, secrets->epoch_secret);

      const auto& ex = e["exporter"];
      // The interop vectors use the label's hex text itself as the label.
      auto out = mls_export(s, secrets->exporter_secret, ex["label"].get<std::string>(), hx(ex["context"]),
                            ex["length"].get<std::size_t>());
      ASSERT_TRUE(out);
      EXPECT_EQ(bytes_of(*out), hx(ex["secret"]));

      auto external = derive_hpke_key_pair(s, secrets->external_secret);
      ASSERT_TRUE(external);
      EXPECT_EQ(external->public_key, hx(e["external_pub"]));

      // The next epoch's schedule starts from this epoch's init secret.
      init = secrets->init_secret;
      ++epoch;
    }
  }
}

TEST(KeySchedule, ZeroPskSecretIsTheVectorsEmptyCase) {
  for (const auto& v : test::load_vectors("psk_secret.json")) {
    // Only vectors with no PSKs are compared, since the zero PSK secret is their case.
    if (!v["psks"].empty()) continue;
    const auto& s = *find_suite(v["cipher_suite"].get<std::uint16_t>());
    EXPECT_EQ(bytes_of(zero_psk_secret(s)), hx(v["psk_secret"]));
  }
  // In this suite the zero secret has the SHA-384 output length.
  EXPECT_EQ(zero_psk_secret(*find_suite(kSuiteXWingAes256Sha384Ed25519)).size(), 48u);
}

TEST(TranscriptHashes, MatchVectors) {
  for (const auto& v : test::load_vectors("transcript-hashes.json")) {
    const auto& s = *find_suite(v["cipher_suite"].get<std::uint16_t>());
    // The content is decoded from the vector so that its confirmation tag can be compared with the
    // one computed.
    auto content = decode<AuthenticatedContent>(hx(v["authenticated_content"]));
    ASSERT_TRUE(content);
    auto confirmed = confirmed_transcript_hash(s, hx(v["interim_transcript_hash_before"]), *content);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(*confirmed, hx(v["confirmed_transcript_hash_after"]));
    const auto key = hx(v["confirmation_key"]);
    EXPECT_EQ(confirmation_tag(s, key, *confirmed), content->auth.confirmation_tag);
    EXPECT_TRUE(verify_confirmation_tag(s, key, *confirmed, content->auth.confirmation_tag));
    // Changing one bit of the tag must make verification fail.
    Bytes wrong = content->auth.confirmation_tag;
    wrong.back() ^= 1;
    EXPECT_FALSE(verify_confirmation_tag(s, key, *confirmed, wrong));
    // The interim hash for the next commit is built from the confirmed hash and this commit's tag.
    EXPECT_EQ(interim_transcript_hash(s, *confirmed, content->auth.confirmation_tag),
              hx(v["interim_transcript_hash_after"]));
  }
}

}  // namespace
}  // namespace tessary::mls
