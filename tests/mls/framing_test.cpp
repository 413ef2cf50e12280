/*
 * Checks message framing against the first message-protection vector. The fixture builds the
 * cipher suite and group context from that vector. The fixture builds framed content as sent by
 * member leaf 1. Public proposals and commits must open, verify and be rebuilt to the exact wire
 * bytes. Private messages must open with a secret tree made fresh for each side, and survive
 * re-encryption with and without padding. Tampering of each kind must fail with its own MlsError.
 * Replay, wrong senders, wrong wire formats and non-zero padding are refused.
 */
#include <gtest/gtest.h>

#include "mls/framing.hpp"
#include "tests/mls/test_rng.hpp"
#include "tests/mls/vectors.hpp"

namespace tessary::mls {
namespace {

using test::hx;

// The message-protection vector: one group, leaf 1 of a two-leaf tree sends everything.
class MessageProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    v = test::load_vectors("message-protection.json")[0];
    s = find_suite(v["cipher_suite"].get<std::uint16_t>());
    // The context takes the vector's group id, epoch, tree hash and confirmed transcript hash,
    // with its last field left empty.
    ctx = GroupContext{kProtocolVersionMls10,       s->id, hx(v["group_id"]), v["epoch"].get<std::uint64_t>(),
                       hx(v["tree_hash"]), hx(v["confirmed_transcript_hash"]), {}};
  }

  // Each call gives an unused two-leaf tree from the vector's encryption secret. Opening a
  // PrivateMessage uses up its generation's key, so each encryption or decryption needs a tree of
  // its own.
  SecretTree fresh_tree() const { return SecretTree(*s, hx(v["encryption_secret"]), 2); }

  Content content_of(const char* name) const {
    const auto bytes = hx(v[name]);
    // Proposal and commit vectors decode into their types, and any other name, such as
    // application, stays raw bytes.
    if (std::string_view(name) == "proposal") return *decode<Proposal>(bytes);
    if (std::string_view(name) == "commit") return *decode<Commit>(bytes);
    return bytes;
  }

  FramedContent framed(const char* name) const {
    return FramedContent{ctx.group_id, ctx.epoch, Sender{SenderType::Member, 1}, {}, content_of(name)};
  }

  nlohmann::json v;
  const CipherSuite* s = nullptr;
  GroupContext ctx;
  test::CountingRng rng;
};

TEST_F(MessageProtection, PublicMessagesOpenAndAreRebuiltExactly) {
  for (const char* name : {"proposal", "commit"}) {
    const auto wire = hx(v[std::string(name) + "_pub"]);
    auto msg = decode_message(wire, WireFormat::PublicMessage);
    ASSERT_TRUE(msg) << name;
    auto ac = open_public_message(*s, std::get<PublicMessage>(msg->body), ctx, hx(v["membership_key"]));
    ASSERT_TRUE(ac) << name << ": " << mls_error_text(ac.error());
    EXPECT_EQ(ac->content.content, content_of(name)) << name;
    EXPECT_TRUE(verify_content_signature(*s, *ac, ctx, hx(v["signature_pub"]))) << name;

    // Signing is deterministic, so protecting the same content gives the same bytes.
    auto ours = sign_content(*s, WireFormat::PublicMessage, framed(name), ctx, hx(v["signature_priv"]));
    ASSERT_TRUE(ours);
    // The confirmation tag is copied from the opened message so the rebuilt bytes can equal the
    // vector's.
    ours->auth.confirmation_tag = ac->auth.confirmation_tag;
    auto pm = make_public_message(*s, *ours, ctx, hx(v["membership_key"]));
    ASSERT_TRUE(pm);
    // The rebuilt message is wrapped with version 1 before comparing it to the vector.
    EXPECT_EQ(encode(MlsMessage{1, *pm}), wire) << name;
  }
}

TEST_F(MessageProtection, PublicMessageFaults) {
  auto msg = decode_message(hx(v["proposal_pub"]), WireFormat::PublicMessage);
  ASSERT_TRUE(msg);
  const auto pm = std::get<PublicMessage>(msg->body);
  const auto mkey = hx(v["membership_key"]);

  auto bad_tag = pm;
  bad_tag.membership_tag[0] ^= 1;
  EXPECT_EQ(open_public_message(*s, bad_tag, ctx, mkey).error(), MlsError::BadMembershipTag);
  auto other_epoch = ctx;
  // A context one epoch ahead is refused as the wrong group.
  other_epoch.epoch += 1;
  EXPECT_EQ(open_public_message(*s, pm, other_epoch, mkey).error(), MlsError::WrongGroup);
  // A different group context breaks the signature even with a valid tag.
  auto other_tree = ctx;
  other_tree.tree_hash[0] ^= 1;
  // The message opens under the true context, and only the signature check is given the altered
  // tree hash.
  auto ac = open_public_message(*s, pm, ctx, mkey);
  EXPECT_EQ(verify_content_signature(*s, *ac, other_tree, hx(v["signature_pub"])).error(), MlsError::BadSignature);
  // Application data is never framed in the clear.
  auto app = sign_content(*s, WireFormat::PublicMessage, framed("application"), ctx, hx(v["signature_priv"]));
  EXPECT_EQ(make_public_message(*s, *app, ctx, mkey).error(), MlsError::WrongWireFormat);
}

TEST_F(MessageProtection, PrivateMessagesOpenAndRoundTrip) {
  for (const char* name : {"proposal", "commit", "application"}) {
    auto msg = decode_message(hx(v[std::string(name) + "_priv"]), WireFormat::PrivateMessage);
    ASSERT_TRUE(msg) << name;
    // Each content type gets its own fresh tree, so all three open from an unused state.
    auto tree = fresh_tree();
    auto ac = open_private_message(*s, std::get<PrivateMessage>(msg->body), ctx, tree, hx(v["sender_data_secret"]));
    ASSERT_TRUE(ac) << name << ": " << mls_error_text(ac.error());
    EXPECT_EQ(ac->content.content, content_of(name)) << name;
    EXPECT_EQ(ac->content.sender.leaf_index, 1u);
    EXPECT_TRUE(verify_content_signature(*s, *ac, ctx, hx(v["signature_pub"]))) << name;

    for (std::size_t padding : {std::size_t{0}, std::size_t{64}}) {
      auto signed_content = sign_content(*s, WireFormat::PrivateMessage, framed(name), ctx, hx(v["signature_priv"]));
      ASSERT_TRUE(signed_content);
      signed_content->auth.confirmation_tag = ac->auth.confirmation_tag;
      auto sender_tree = fresh_tree();
      auto pm = make_private_message(*s, *signed_content, sender_tree, hx(v["sender_data_secret"]), {padding}, rng);
      ASSERT_TRUE(pm);
      if (padding) {
        // With padding 64, the ciphertext less 16 bytes must be a multiple of 64.
        EXPECT_EQ((pm->ciphertext.size() - 16) % padding, 0u);
      }
      // Sender and receiver keep separate trees, so encrypting does not use up the key the
      // receiver needs.
      auto receiver_tree = fresh_tree();
      auto back = open_private_message(*s, *pm, ctx, receiver_tree, hx(v["sender_data_secret"]));
      ASSERT_TRUE(back) << name;
      // The opened result must equal the signed content in full, confirmation tag included.
      EXPECT_EQ(*back, *signed_content) << name;
    }
  }
}

TEST_F(MessageProtection, PrivateMessageFaults) {
  auto signed_content = sign_content(*s, WireFormat::PrivateMessage, framed("application"), ctx,
                                     hx(v["signature_priv"]));
  auto sender_tree = fresh_tree();
  const auto sds = hx(v["sender_data_secret"]);
  auto pm = make_private_message(*s, *signed_content, sender_tree, sds, {}, rng);
  ASSERT_TRUE(pm);

  struct Case {
    const char* name;
    void (*spoil)(PrivateMessage&);
    MlsError error;
  };
  // Flipping a ciphertext or sender-data bit, adding authenticated data, or changing the content
  // type each fail decryption. A changed epoch fails earlier, as the wrong group.
  const Case cases[] = {
      {"ciphertext", [](PrivateMessage& m) { m.ciphertext.back() ^= 1; }, MlsError::DecryptionFailed},
      {"sender data", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; }, MlsError::DecryptionFailed},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(1); }, MlsError::DecryptionFailed},
      {"content type", [](PrivateMessage& m) { m.content_type = ContentType::Proposal; }, MlsError::DecryptionFailed},
      {"epoch", [](PrivateMessage& m) { m.epoch += 1; }, MlsError::WrongGroup},
  };
  for (const auto& c : cases) {
    auto spoiled = *pm;
    c.spoil(spoiled);
    // Each case opens with a new tree, so an earlier case cannot have used up the key.
    auto tree = fresh_tree();
    auto got = open_private_message(*s, spoiled, ctx, tree, sds);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }

  // A copy damaged past the sender-data sample does not use up the genuine message's key.
  auto tree = fresh_tree();
  auto damaged = *pm;
  ASSERT_GT(damaged.ciphertext.size(), s->nh);
  damaged.ciphertext.back() ^= 1;
  EXPECT_EQ(open_private_message(*s, damaged, ctx, tree, sds).error(), MlsError::DecryptionFailed);
  // The same message twice: the key is gone after the first.
  EXPECT_TRUE(open_private_message(*s, *pm, ctx, tree, sds));
  EXPECT_EQ(open_private_message(*s, *pm, ctx, tree, sds).error(), MlsError::GenerationConsumed);

  // Only members send PrivateMessages, and only content signed for that wire format.
  auto external = *signed_content;
  // A sender of type NewMemberProposal is refused before encryption.
  external.content.sender = Sender{SenderType::NewMemberProposal, 0};
  EXPECT_EQ(make_private_message(*s, external, sender_tree, sds, {}, rng).error(), MlsError::BadSender);
  auto as_public = *signed_content;
  as_public.wire_format = WireFormat::PublicMessage;
  EXPECT_EQ(make_private_message(*s, as_public, sender_tree, sds, {}, rng).error(), MlsError::WrongWireFormat);
}

TEST_F(MessageProtection, NonZeroPaddingIsRefused) {
  // Encrypt a body whose padding holds a non-zero byte, with the same keys a receiver derives.
  auto signed_content = sign_content(*s, WireFormat::PrivateMessage, framed("application"), ctx,
                                     hx(v["signature_priv"]));
  auto sender_tree = fresh_tree();
  const auto sds = hx(v["sender_data_secret"]);
  auto pm = make_private_message(*s, *signed_content, sender_tree, sds, {}, rng);
  ASSERT_TRUE(pm);

  auto tree = fresh_tree();
  // This is the application key of leaf 1 at generation 0, the one the message was encrypted
  // under.
  auto key = tree.key_for(1, RatchetKind::Application, 0);
  auto sd = sender_data_key_nonce(*s, sds, pm->ciphertext);
  Writer aad;
  aad.opaque(pm->group_id);
  aad.u64(pm->epoch);
  // The sender-data AAD as built here is the group id, the epoch and a single byte 1.
  aad.u8(1);
  auto sender_data = crypto::aead_open(s->aead, sd->first, sd->second, aad.bytes(), pm->encrypted_sender_data);
  ASSERT_TRUE(sender_data);
  SecretBytes nonce(key->nonce);
  // The first four nonce bytes are XORed with sender-data bytes 8 to 11, as a receiver derives the
  // content nonce.
  for (int i = 0; i < 4; ++i) nonce[i] ^= (*sender_data)[8 + i];
  // The content AAD extends the sender-data AAD with the message's authenticated data.
  aad.opaque(pm->authenticated_data);
  auto body = crypto::aead_open(s->aead, key->key, nonce, aad.bytes(), pm->ciphertext);
  ASSERT_TRUE(body);
  Bytes padded(body->view().begin(), body->view().end());
  // Appending 0 then 9 puts a non-zero byte in the padding. Resealing uses the same key, nonce and
  // AAD, so only the padding rule can reject it.
  padded.push_back(0);
  padded.push_back(9);
  auto ct = crypto::aead_seal(s->aead, key->key, nonce, aad.bytes(), padded);
  ASSERT_TRUE(ct);
  // The sender data is bound to the ciphertext's first bytes, which stay the same here.
  pm->ciphertext = *ct;

  auto receiver = fresh_tree();
  // A receiver with an unused tree decrypts the body and then refuses it for its padding.
  EXPECT_EQ(open_private_message(*s, *pm, ctx, receiver, sds).error(), MlsError::BadPadding);
}

}  // namespace
}  // namespace tessary::mls
