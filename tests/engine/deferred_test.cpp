/*
 * Checks how commits and invitations are queued as outbox entries: either one sealed post at the
 * epoch's tag, or a batch of chunk entries at a new blob context followed by entries carrying the
 * blob's pointer. Cases cover how post room and payload size choose between the two, which inputs
 * are refused before anything is queued, and how invitee knocks carry the last chunk's signature
 * once the posts land. The last test drops the first chunk of a batch and expects building and
 * posting to give up the whole batch with one fault.
 */
#include <gtest/gtest.h>

#include "core/frame.hpp"
#include "core/knock.hpp"
#include "core/labels.hpp"
#include "engine/blobs.hpp"
#include "engine/deferred.hpp"
#include "engine/outbox.hpp"
#include "engine/sealing.hpp"
#include "mls/codec.hpp"
#include "tests/engine/conversation_fixture.hpp"

namespace tessary::engine {
namespace {

using testing::ConversationTest;

// True only for entries whose deferred part holds a Chunk; single posts and pointer entries answer
// false.
bool is_chunk(const store::OutboxRec& e) {
  return e.deferred && std::holds_alternative<store::Deferred::Chunk>(e.deferred->value);
}

class DeferredTest : public ConversationTest {
 protected:
  // Each call builds a fresh operation context for alice; a failed build is reported through
  // EXPECT_TRUE.
  OperationContext context() {
    auto c = make_context(*alice);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
};

TEST_F(DeferredTest, ACommitGoesInOnePostWhenItFitsElseAsABlob) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::uint64_t room;
    std::vector<std::size_t> pieces;  // empty: one ready post
    // Expected size of the sealed post; the first two cases show sealing adds 33 bytes (3580
    // becomes 3613).
    std::size_t sealed = 0;
  };
  // A room of exactly 3613 still takes the single post. A payload of 3581 becomes a blob even
  // though its 3614 sealed bytes would fit a room of 3800. A room of 285 cuts 400 bytes into 186,
  // 186 and 28.
  const Case cases[] = {
      {"fits", 3580, 3800, {}, 3613},
      {"fills the room exactly", 3580, 3613, {}, 3613},
      {"one byte more", 3581, 3800, {3514, 67}},
      {"smallest room for a chunk", 400, 285, {186, 186, 28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& outbox = alice->records().outbox;
    // Cleared for each case so chunk indices line up with outbox positions; own_posts is not
    // cleared, so its size is taken first.
    outbox.clear();
    auto& rec = conv_of(*alice);
    const auto own_before = rec.own_posts.size();
    auto ctx = context();
    ASSERT_TRUE(queue_commit_post(ctx, outbox, rec, Bytes(c.payload, 0x5A), c.room));

    if (c.pieces.empty()) {
      ASSERT_EQ(outbox.size(), 1u);
      const auto& e = outbox[0];
      EXPECT_EQ(e.data.size(), c.sealed);
      EXPECT_EQ(e.tag, rec.epoch.tag);
      EXPECT_EQ(e.conv, conv);
      EXPECT_FALSE(e.deferred || e.batch || e.link);
      ASSERT_EQ(rec.own_posts.size(), own_before + 1);
      EXPECT_EQ(rec.own_posts.back(), (std::pair{rec.epoch.number, post_digest(e.data)}));
      // The post must open under the epoch's wire key and tag, proving it is a sealed commit
      // frame.
      auto opened = core::open_sealed_frame(rec.epoch.wire, core::SealDomain::Wire, rec.epoch.tag, e.data);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->frame_class.byte, core::FrameClass::kCommit);
      continue;
    }
    // One entry per piece plus one last entry that carries the blob's pointer.
    ASSERT_EQ(outbox.size(), c.pieces.size() + 1);
    EXPECT_EQ(rec.own_posts.size(), own_before) << "a blob's pointer is remembered when it is built";
    const auto batch = outbox[0].batch;
    ASSERT_TRUE(batch);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const auto& chunk = std::get<store::Deferred::Chunk>(outbox[i].deferred->value);
      EXPECT_EQ(chunk.index, i);
      EXPECT_EQ(chunk.piece.size(), c.pieces[i]);
      EXPECT_EQ(outbox[i].tag, *batch) << "chunks are posted at the blob's context";
      EXPECT_EQ(outbox[i].batch, batch);
      EXPECT_TRUE(outbox[i].data.empty());
    }
    const auto& last = outbox.back();
    const auto& reference = std::get<store::Deferred::Reference>(last.deferred->value);
    EXPECT_EQ(last.tag, rec.epoch.tag);
    EXPECT_EQ(last.batch, batch);
    EXPECT_EQ(reference.wire, rec.epoch.wire);
    EXPECT_EQ(reference.epoch, rec.epoch.number);
    auto pointer = core::decode_blob_pointer(reference.pointer);
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->context, *batch);
    EXPECT_EQ(pointer->length, c.payload);
    // The last signature is still empty at queue time, because no chunk has been posted yet.
    EXPECT_EQ(pointer->last, chain::Signature{});
  }
}

TEST_F(DeferredTest, QueueingRefusalsLeaveTheOutboxAsItWas) {
  auto& outbox = alice->records().outbox;
  auto& rec = conv_of(*alice);
  auto ctx = context();
  auto group = load_group(alice->storage(), conv);
  ASSERT_TRUE(group);

  // A room of 284, one below the 285 that held a chunk above, is refused for both commits and
  // invitations.
  auto small = queue_commit_post(ctx, outbox, rec, Bytes(400, 1), 284);
  ASSERT_FALSE(small);
  EXPECT_EQ(to_string(small.error()), "refused: the ledger's posts are too small for a chunk");
  auto invite_small = queue_invitation_blob(ctx, outbox, *group, store::InviteRec{Bytes(10, 1), {}}, 0, 284);
  ASSERT_FALSE(invite_small);
  EXPECT_EQ(to_string(invite_small.error()), "refused: the ledger's posts are too small for a chunk");
  // A 16384-byte welcome is refused with a blob error rather than being cut into chunks.
  auto over = queue_invitation_blob(ctx, outbox, *group, store::InviteRec{Bytes(16384, 1), {}}, 0, 3800);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().core()->kind, core::CoreError::Kind::Blob);
  // The bytes {1, 2} given as a key package do not parse.
  auto unparsed =
      queue_invitation_blob(ctx, outbox, *group, store::InviteRec{Bytes(10, 1), {{testing::filled(1), Bytes{1, 2}}}}, 0, 3800);
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(to_string(unparsed.error()), "refused: an invited key package no longer parses");
  // None of the four refusals left an entry behind.
  EXPECT_TRUE(outbox.empty());
}

TEST_F(DeferredTest, AnInvitationOfTwoInviteesKnocksWithTheLastChunksSignature) {
  // Two invitees, each with a key package whose private half only the test holds.
  struct Invitee {
    Bytes32 wallet;
    mls::KeyPackageBundle bundle;
  };
  std::vector<Invitee> invitees;
  // Both invitees are built the same way, with every key and wallet filled from one byte.
  for (std::uint8_t b : {0xC1, 0xC2}) {
    mls::MemoryKeyValueStore store;
    mls::KeyPackageParams params;
    params.credential = core::make_credential(testing::filled(b), testing::filled(b)).credential;
    params.signature_private_key = SecretBytes(Bytes(32, b));
    params.lifetime = mls::Lifetime{0, now() + 259200};
    params.capabilities = core::leaf_capabilities();
    auto bundle = mls::build_key_package(*mls::find_suite(0x004E), params, store, alice.rng);
    ASSERT_TRUE(bundle);
    invitees.push_back({testing::filled(b), std::move(*bundle)});
  }
  store::InviteRec invite{Bytes(1500, 0x77), {}};
  for (const auto& i : invitees) {
    invite.invitees.emplace_back(i.wallet, mls::encode(mls::MlsMessage{1, i.bundle.key_package}));
  }
  auto group = load_group(alice->storage(), conv);
  ASSERT_TRUE(group);
  // The room whose chunks cut this payload into three.
  const std::size_t payload = 16 + invite.welcome.size() + mls::encode(group->export_tree()).size();
  std::uint64_t room = 285;
  while ((payload + *chunk_size(room) - 1) / *chunk_size(room) != 3) room += 256;
  fake.view(1).post_room = room;

  auto& outbox = alice->records().outbox;
  auto ctx = context();
  ASSERT_TRUE(queue_invitation_blob(ctx, outbox, *group, invite, 4242, room));
  // Three chunks followed by one knock entry per invitee, each knock addressed to that invitee's
  // inbox tag.
  ASSERT_EQ(outbox.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(is_chunk(outbox[i]), i < 3);
    EXPECT_EQ(outbox[i].batch, outbox[0].batch);
    EXPECT_EQ(outbox[i].conv, conv);
    EXPECT_TRUE(std::holds_alternative<store::OutboxPurpose::Invite>(outbox[i].purpose.value));
  }
  EXPECT_EQ(outbox[3].tag, core::inbox_tag(invitees[0].wallet));
  EXPECT_EQ(outbox[4].tag, core::inbox_tag(invitees[1].wallet));
  ASSERT_TRUE(save_state(*alice));

  FaultList faults;
  // Confirming posts the five entries in order, so the knocks go out after all three chunks.
  auto posted = confirm_own_posts(*alice, faults);
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, 5u);
  EXPECT_TRUE(faults.empty());
  const auto& txs = fake.transactions();
  ASSERT_EQ(txs.size(), 5u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& knock = txs[3 + i].instructions[0].data;
    EXPECT_EQ(knock.size(), core::kKnockSize);
    auto parts = core::decode_knock(knock);
    ASSERT_TRUE(parts);
    // Only the invitee's init private key opens its knock; the pointer inside names the third
    // chunk's transaction as the last.
    auto pointer = core::open_sealed_bundle(*parts, invitees[i].bundle.init_private_key, invitees[i].wallet);
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->last, txs[2].signature) << "the third chunk's post";
    auto blob = read_blob(*pointer, UINT64_MAX, 16384, 16, fake.two(), pointer->context);
    ASSERT_TRUE(blob);
    // The blob read back through the pointer has the full payload length.
    EXPECT_EQ(blob->size(), payload);
  }
}

TEST_F(DeferredTest, AChunkWhoseLinkIsMissingCannotBeBuiltAndItsBatchIsGivenUp) {
  auto& outbox = alice->records().outbox;
  auto ctx = context();
  // 600 bytes at a room of 285 make at least two chunks plus the pointer entry, so at least three
  // entries.
  ASSERT_TRUE(queue_commit_post(ctx, outbox, conv_of(*alice), Bytes(600, 3), 285));
  ASSERT_GE(outbox.size(), 3u);
  outbox.erase(outbox.begin());  // chunk 0 was never queued, so nothing will link chunk 1
  ASSERT_TRUE(save_state(*alice));

  // Building fails because the first remaining chunk names a link that was never queued, and its
  // data stays empty.
  auto built = build_deferred_data(ctx, *alice);
  ASSERT_FALSE(built);
  EXPECT_EQ(to_string(built.error()), "refused: a blob entry is queued before the chunk it names");
  EXPECT_TRUE(outbox.front().data.empty());

  FaultList faults;
  // Posting reports one fault for the conversation, posts nothing, and removes every entry of the
  // batch.
  auto posted = confirm_own_posts(*alice, faults);
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, 0u);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(to_string(faults[0].error), "refused: a blob entry is queued before the chunk it names");
  EXPECT_EQ(faults[0].conversation, conv);
  EXPECT_TRUE(outbox.empty()) << "the whole batch leaves";
}

}  // namespace
}  // namespace tessary::engine
