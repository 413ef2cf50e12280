/*
 * Tests how confirm_own_posts drains Alice's outbox onto the fake ledger. Each test shapes the
 * outbox, the conversation records or the ledger's two read sources, runs one or more passes and
 * then checks the returned post count, the faults, what stays queued and what landed. The cases
 * cover chunked blobs whose pointer waits until both sources serve the chunks, give-ups after 750
 * slots, refused versus transient failures, messages sealed again under a newer epoch, and posts
 * that may have landed without being recorded. Tests in a loop reset the outbox and flags
 * themselves, because the fixture's state carries over from case to case.
 */
#include <gtest/gtest.h>

#include "core/frame.hpp"
#include "crypto/primitives.hpp"
#include "engine/deferred.hpp"
#include "engine/epochs.hpp"
#include "engine/outbox.hpp"
#include "engine/sending.hpp"
#include "mls/codec.hpp"
#include "mls/suite.hpp"
#include "tools/faulty_file_ops.hpp"
#include "tests/engine/conversation_fixture.hpp"

namespace tessary::engine {
namespace {

using testing::ConversationTest;

// Reported on each pass that leaves a posted commit's pointer waiting; it is a fault, but the
// entry stays queued.
constexpr std::string_view kWaits =
    "ledger unavailable: this device's commit is posted but not yet served by both read sources; its pointer waits";
// Given up on a key update's pointer; the test expects the conversation's needs_update to be set
// with it.
constexpr std::string_view kUpdateAgain =
    "refused: this device's key update was never served by both read sources; it is issued again";
// Given up on an invitation's pointer; the test expects undelivered to be set and pending_invite
// to be cleared.
constexpr std::string_view kInviteLost =
    "refused: this device's invitation was not delivered: its commit was never served by both read sources; start "
    "the conversation again";

// Turns faults into their text, in order, so a whole FaultList can be compared in one expectation.
std::vector<std::string> texts(const FaultList& faults) {
  std::vector<std::string> out;
  for (const auto& f : faults) out.push_back(to_string(f.error));
  return out;
}

// Helpers on ConversationTest; alice, bob, conv, fake and alice_posts come from that fixture.
class OutboxTest : public ConversationTest {
 protected:
  // Alice commits a key update of her current epoch and queues it; a room of 1000 makes it a blob.
  void queue_key_update(std::uint64_t room = 1000) {
    // Qualified so it calls the free helper of the testing namespace rather than this member; the
    // helper returns the queued entries, so an empty list means nothing was queued.
    ASSERT_FALSE(testing::queue_key_update(alice, conv, room).empty());
  }
  std::uint64_t queue_text(std::string_view text, const Bytes& id) {
    // The content is three prefix bytes followed by the text's bytes.
    Bytes content{0, 1, 1};
    content.insert(content.end(), text.begin(), text.end());
    auto queued = queue_message(*alice, id, content, text, std::nullopt);
    EXPECT_TRUE(queued) << to_string(queued.error());
    // Saved so the queued entry is on file, which matters for tests that reload or restart
    // afterwards.
    EXPECT_TRUE(save_state(*alice));
    return queued ? *queued : 0;
  }
  const store::MsgRec& message(std::uint64_t id) {
    for (const auto& m : alice->records().messages) {
      if (m.id == id) return m;
    }
    // Throwing fails the test instead of handing back a reference to nothing.
    throw std::logic_error("no such message");
  }
  // Reads false when the group cannot be loaded, so an erased group counts as having no pending
  // commit.
  bool pending_commit() {
    auto group = load_group(alice->storage(), conv);
    return group && group->pending_commit().has_value();
  }
  // Counts every transaction on the fake ledger; tests compare the count before and after a pass.
  std::size_t posts_on_chain() const { return fake.transactions().size(); }
};

TEST_F(OutboxTest, AnEmptyOutboxAsksTheLedgerNothing) {
  FaultList faults;
  // Calls to both read sources are summed, so a request to either one would change the total.
  const auto calls = fake.view(1).total_calls() + fake.view(2).total_calls();
  auto posted = confirm_own_posts(*alice, faults);
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, 0u);
  EXPECT_TRUE(faults.empty());
  EXPECT_EQ(fake.view(1).total_calls() + fake.view(2).total_calls(), calls);
}

TEST_F(OutboxTest, APointerGoesOutOnlyOnceBothSourcesServeItsChunks) {
  queue_key_update();
  // A blob is queued as its chunks followed by one pointer entry, so one less than the outbox size
  // is the chunk count; a room of 1000 gives at least two.
  const auto chunks = alice->records().outbox.size() - 1;
  ASSERT_GE(chunks, 2u);
  fake.view(2).delay = std::nullopt;  // read source two serves nothing

  FaultList faults;
  auto posted = confirm_own_posts(*alice, faults);
  ASSERT_TRUE(posted);
  // Every chunk posts in the first pass even though the pointer cannot go yet.
  EXPECT_EQ(*posted, chunks);
  EXPECT_EQ(texts(faults), std::vector<std::string>{std::string(kWaits)});
  EXPECT_EQ(faults[0].conversation, conv);
  ASSERT_EQ(alice->records().outbox.size(), 1u);
  const auto& last_chunk = fake.transactions().back();
  // The waiting pointer entry records, as its link, the position of the last chunk's post.
  EXPECT_EQ(alice->records().outbox[0].link, (store::Pos{last_chunk.slot, last_chunk.signature, 0}))
      << "the last chunk's post is what the pointer names";

  // With no delay, source two serves at once and the pointer can leave on the next pass.
  fake.view(2).delay = 0;
  faults.clear();
  posted = confirm_own_posts(*alice, faults);
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, 1u);
  EXPECT_TRUE(faults.empty());
  EXPECT_TRUE(alice->records().outbox.empty());
  const auto& pointer_post = fake.transactions().back();
  EXPECT_EQ(pointer_post.instructions[0].tags[0], conv_of(*alice).epoch.tag);
  // The own post is remembered as the epoch number paired with the SHA-256 of the posted data, so
  // the reader can later recognise it.
  EXPECT_EQ(conv_of(*alice).own_posts.back(),
            (std::pair{conv_of(*alice).epoch.number, crypto::sha256(pointer_post.instructions[0].data)}));
  // Served and posted is not the same as merged: the commit stays pending in the group.
  EXPECT_TRUE(pending_commit()) << "a served commit stays pending until it wins its epoch";
}

TEST_F(OutboxTest, APointerThatWaitsTooLongIsGivenUpWithItsConversationMarked) {
  struct Case {
    const char* name;
    bool inviting;
    std::string_view fault;
  };
  // The two cases differ only in pending_invite, which decides the fault text and which flag gets
  // set.
  const Case cases[] = {{"key update", false, kUpdateAgain}, {"invitation", true, kInviteLost}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case, because the fixture keeps the outbox and the flags from the previous
    // iteration.
    alice->records().outbox.clear();
    auto& rec = conv_of(*alice);
    rec.needs_update = false;
    rec.undelivered = false;
    if (c.inviting) rec.pending_invite = store::InviteRec{Bytes{1, 2}, {}};
    queue_key_update();
    fake.view(2).delay = std::nullopt;
    FaultList faults;
    ASSERT_TRUE(confirm_own_posts(*alice, faults));
    const auto link = *alice->records().outbox.front().link;
    const auto on_chain = posts_on_chain();

    // 749 slots past the link's slot is one short of the give-up point.
    fake.set_slot(link.slot + 749);
    faults.clear();
    ASSERT_TRUE(confirm_own_posts(*alice, faults));
    EXPECT_EQ(texts(faults), std::vector<std::string>{std::string(kWaits)}) << "749 slots on, it still waits";
    EXPECT_EQ(alice->records().outbox.size(), 1u);

    // Source one is at link+800 and the fake at link+750; the lower of the two, +750, is what
    // reaches the give-up point.
    fake.view(1).slot = link.slot + 800;  // the lower of the two sources decides
    fake.set_slot(link.slot + 750);
    faults.clear();
    auto posted = confirm_own_posts(*alice, faults);
    ASSERT_TRUE(posted);
    EXPECT_EQ(*posted, 0u);
    EXPECT_EQ(texts(faults), std::vector<std::string>{std::string(c.fault)});
    EXPECT_EQ(faults[0].conversation, conv);
    EXPECT_TRUE(alice->records().outbox.empty());
    // Giving up posts nothing.
    EXPECT_EQ(posts_on_chain(), on_chain);
    EXPECT_FALSE(pending_commit());
    auto& after = conv_of(*alice);
    EXPECT_EQ(after.needs_update, !c.inviting);
    EXPECT_EQ(after.undelivered, c.inviting);
    EXPECT_FALSE(after.pending_invite);
    // Drops the override so the next case reads the fake's own slot again.
    fake.view(1).slot.reset();
  }
}

TEST_F(OutboxTest, AReferenceThatCannotBeCheckedWaits) {
  struct Case {
    const char* name;
    bool damaged;
    std::optional<std::pair<tools::LedgerOp, chain::LedgerError>> two_fails;  // on read source two
  };
  // In each case the reference cannot be checked, through a broken pointer or a failing call on
  // source two, so it waits even though it is far past the give-up point.
  const Case cases[] = {
      {"damaged pointer", true, std::nullopt},
      {"slot unreadable", false, std::pair{tools::LedgerOp::CurrentSlot, chain::LedgerError::unavailable("down")}},
      {"chunks unreadable", false, std::pair{tools::LedgerOp::Fetch, chain::LedgerError::unavailable("down")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alice->records().outbox.clear();
    queue_key_update();
    fake.view(2).delay = std::nullopt;
    FaultList faults;
    ASSERT_TRUE(confirm_own_posts(*alice, faults));
    auto& reference = alice->records().outbox.front();
    // Cutting the pointer bytes to 10 leaves it unreadable.
    if (c.damaged) std::get<store::Deferred::Reference>(reference.deferred->value).pointer.resize(10);
    if (c.two_fails) fake.view(2).failures[c.two_fails->first] = c.two_fails->second;
    // 10000 slots is far past 750, so only the failed check can be what keeps the entry.
    fake.set_slot(reference.link->slot + 10000);
    const auto on_chain = posts_on_chain();

    faults.clear();
    ASSERT_TRUE(confirm_own_posts(*alice, faults));
    EXPECT_EQ(texts(faults), std::vector<std::string>{std::string(kWaits)});
    EXPECT_EQ(alice->records().outbox.size(), 1u);
    EXPECT_EQ(posts_on_chain(), on_chain);
    fake.view(2).failures.clear();
  }
}

TEST_F(OutboxTest, ARefusedChunkDropsItsBatchAndTheNextEntryStillGoesOut) {
  queue_key_update();
  // A message of this blob's batch, to see that the give-up marks what travels with it.
  auto& outbox = alice->records().outbox;
  // The blob's batch id, shared by its chunks and its pointer.
  const auto batch = *outbox.front().batch;
  const auto in_batch = queue_text("inside", conv);
  outbox.back().batch = batch;
  // Moves the text, which was queued last, to the second position, so it sits among the blob's
  // entries with the same batch; "after" is then queued behind the whole blob.
  std::rotate(outbox.begin() + 1, outbox.end() - 1, outbox.end());
  const auto after = queue_text("after", conv);
  ASSERT_TRUE(save_state(*alice));
  // Only the next post attempt is refused, and that is the blob's first chunk.
  alice_posts->failures.push_back(chain::LedgerError::invalid_request("too large"));

  FaultList faults;
  auto posted = confirm_own_posts(*alice, faults);
  ASSERT_TRUE(posted);
  // The single post is "after": the refusal drops the whole batch, the text in it included, and
  // the entry behind still goes out.
  EXPECT_EQ(*posted, 1u);
  EXPECT_EQ(texts(faults), std::vector<std::string>{"invalid ledger request: too large"});
  EXPECT_EQ(faults[0].conversation, conv);
  EXPECT_TRUE(alice->records().outbox.empty());
  EXPECT_TRUE(message(in_batch).not_sent);
  EXPECT_FALSE(message(after).not_sent);
  EXPECT_TRUE(message(after).pos);
  EXPECT_FALSE(pending_commit());
  EXPECT_TRUE(conv_of(*alice).needs_update);
}

TEST_F(OutboxTest, ATransientFailureStopsPostingAndIsReportedOnce) {
  const auto id = queue_text("hello", conv);
  // Every post through read source one fails, so the text's post stays at the head.
  fake.view(1).failures[tools::LedgerOp::Post] = chain::LedgerError::unavailable("down");
  FaultList faults;
  for (int i = 0; i < 2; ++i) {
    auto posted = confirm_own_posts(*alice, faults);
    ASSERT_TRUE(posted);
    EXPECT_EQ(*posted, 0u);
  }
  // The faults list is not cleared between the two passes, yet only one fault is in it, so the
  // same failure is not added twice.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(to_string(faults[0].error), "ledger unavailable: down");
  EXPECT_FALSE(faults[0].conversation);
  EXPECT_EQ(alice->records().outbox.size(), 1u);

  fake.view(1).failures.clear();
  // The reopened engine reads the saved state, so the entry kept on file is still queued and now
  // lands.
  auto& e = reopen(alice);
  ASSERT_TRUE(confirm_own_posts(e, faults));
  EXPECT_TRUE(message(id).pos);
}

TEST_F(OutboxTest, AMessageOfAnOlderEpochIsSealedAgainOrGivenUp) {
  const auto other = another_conversation();
  const auto moved = queue_text("moved on", conv);
  const auto lost = queue_text("group gone", other);
  const auto last = queue_text("last", conv);
  // Both conversations enter their next epoch before the messages go out, and the other one's group
  // is gone, so its message cannot be sealed again.
  auto group = load_group(alice->storage(), conv);
  ASSERT_TRUE(group);
  // Moves the group to its next epoch locally, with no post, so the queued messages were sealed
  // under an epoch that is now old.
  ASSERT_TRUE(group->commit_self_update(alice.rng));
  ASSERT_TRUE(group->merge_pending_commit());
  auto& rec = conv_of(*alice);
  const auto old_tag = rec.epoch.tag;
  // Rebuilds the epoch record from the advanced group, which gives the conversation the new tag
  // and keys.
  rec.epoch = testing::conversation_record(*group, rec.peer, *rec.peer_device).epoch;
  // The other conversation's epoch number moves too, but its group is erased, so sealing again
  // fails with not found.
  conv_of(*alice, other).epoch.number += 1;
  mls::Group::erase(alice->storage(), other);
  ASSERT_TRUE(save_state(*alice));

  FaultList faults;
  auto posted = confirm_own_posts(*alice, faults);
  ASSERT_TRUE(posted);
  // "moved on" and "last" are posted; "group gone" is given up and marked not sent.
  EXPECT_EQ(*posted, 2u);
  ASSERT_EQ(texts(faults), std::vector<std::string>{
                               "refused: a message could not be sealed again on the current epoch and was not sent: "
                               "not found: the group's state"});
  EXPECT_EQ(faults[0].conversation, other);
  EXPECT_TRUE(message(lost).not_sent);

  const auto& now_rec = conv_of(*alice);
  for (auto id : {moved, last}) {
    EXPECT_EQ(message(id).epoch, now_rec.epoch.number);
    EXPECT_TRUE(message(id).pos);
  }
  // The first transaction is the "moved on" message sealed again, and it carries the new tag, not
  // the old one.
  const auto& first_post = fake.transactions()[0];
  EXPECT_EQ(first_post.instructions[0].tags[0], now_rec.epoch.tag);
  EXPECT_NE(first_post.instructions[0].tags[0], old_tag);
  const auto digest = crypto::sha256(first_post.instructions[0].data);
  EXPECT_NE(std::ranges::find(now_rec.own_posts, std::pair{now_rec.epoch.number, digest}), now_rec.own_posts.end());
  // Opening it with the new epoch's wire key and tag proves under which key it was sealed.
  auto opened = core::open_sealed_frame(now_rec.epoch.wire, core::SealDomain::Wire, now_rec.epoch.tag,
                                        first_post.instructions[0].data);
  EXPECT_TRUE(opened) << "sealed under the new epoch's wire key";
}

// A message post that may have landed unrecorded (queued before the state was last read from the
// file, or last answered with a failure other than a refusal) is looked for once before it goes out
// again; found, it is not posted again and the message stands at that post. One queued in this run
// is posted without a look.
TEST_F(OutboxTest, AMessageThatMayHaveLandedIsLookedForOnceAndPostedOnce) {
  enum class After : std::uint8_t { Nothing, Reload, Restart };
  struct Case {
    const char* name;
    After after_queueing;
    bool save_fails;      // the first run posts, then its save fails
    bool lands_unreported;  // the first run's post lands but answers "did not land"
    After after_first_run;
    std::uint64_t listings;
  };
  // listings is the number of ListPosts calls the look makes on source one: none for an entry
  // queued in this run, one for each case where the post may have landed unrecorded.
  const Case cases[] = {
      {"queued in this run", After::Nothing, false, false, After::Nothing, 0},
      {"queued before a restart", After::Restart, false, false, After::Nothing, 1},
      {"save fails after the post, then the step reloads", After::Nothing, true, false, After::Reload, 1},
      {"save fails after the post, then a restart", After::Nothing, true, false, After::Restart, 1},
      {"a post that landed though it answered otherwise", After::Nothing, false, true, After::Nothing, 1},
  };
  const auto then = [&](After after) {
    if (after == After::Reload) {
      ASSERT_TRUE(reload_state(*alice));
    } else if (after == After::Restart) {
      reopen(alice);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = posts_on_chain();
    // Reopening after installing the faulty file ops makes the engine use them for its saves.
    tools::FaultyFileOps files;
    alice.env.store.files = &files;
    reopen(alice);
    const auto id = queue_text(c.name, conv);
    then(c.after_queueing);
    if (c.save_fails || c.lands_unreported) {
      // The rename that finishes a save of state.bin fails with EIO, so the post lands but the
      // save after it fails.
      if (c.save_fails) files.fail(tools::FileCall::Rename, EIO, "state.bin");
      // With failures_land set, a post still lands on the ledger even when its answer is a
      // failure.
      alice_posts->failures_land = true;
      if (c.lands_unreported) alice_posts->failures.push_back(chain::LedgerError::not_landed("not finalized in time"));
      FaultList faults;
      auto posted = confirm_own_posts(*alice, faults);
      // A failed save makes the pass return a Store error; a reported "did not land" does not.
      ASSERT_EQ(posted.has_value(), !c.save_fails);
      if (c.save_fails) {
        EXPECT_EQ(posted.error().kind(), EngineError::Kind::Store);
      }
      ASSERT_EQ(posts_on_chain() - before, 1u);
      alice_posts->failures_land = false;
      then(c.after_first_run);
    }
    const auto listings = fake.view(1).count(tools::LedgerOp::ListPosts);
    FaultList faults;
    // Two passes show that the look happens once, not on every pass.
    ASSERT_TRUE(confirm_own_posts(*alice, faults));
    ASSERT_TRUE(confirm_own_posts(*alice, faults));
    EXPECT_TRUE(faults.empty());
    EXPECT_EQ(fake.view(1).count(tools::LedgerOp::ListPosts) - listings, c.listings);
    EXPECT_TRUE(alice->records().outbox.empty());
    EXPECT_EQ(posts_on_chain() - before, 1u);
    const auto& landed = fake.transactions().back();
    EXPECT_EQ(message(id).pos, (store::Pos{landed.slot, landed.signature, 0}));
    const auto messages = alice->records().messages;
    // The faulty file ops are local to this iteration, so the store is pointed back at the system
    // ones before the final reopen and before the loop moves on.
    alice.env.store.files = &platform::system_file_ops();
    EXPECT_EQ(reopen(alice).records().messages, messages) << "where it stands is saved";
  }
}

// The epoch reader meets a copy of a queued message's post that landed unrecorded while another
// entry held the head: the message stands there, and its entry leaves without a post.
TEST_F(OutboxTest, AQueuedMessageTheReaderFoundLandedIsNotPostedAgain) {
  const auto id = queue_text("landed unseen", conv);
  const auto entry = alice->records().outbox.front();
  // Places a copy of the entry's post on the ledger directly, under its tag, without going through
  // the outbox.
  const auto landed = fake.add_post(entry.tag, entry.data);
  SyncSummary summary;
  // The reader meets that copy and sets the message's position while its entry is still queued.
  ASSERT_TRUE(read_epoch(*alice, conv, summary));
  EXPECT_EQ(message(id).pos, (store::Pos{landed.slot, landed.signature, 0}));

  const auto before = posts_on_chain();
  FaultList faults;
  ASSERT_TRUE(confirm_own_posts(*alice, faults));
  EXPECT_TRUE(faults.empty());
  // The entry leaves the outbox without making a second post.
  EXPECT_EQ(posts_on_chain(), before);
  EXPECT_TRUE(alice->records().outbox.empty());
  EXPECT_EQ(message(id).pos, (store::Pos{landed.slot, landed.signature, 0}));
}

TEST(OutboxRecords, CommitEntryEpochIsFoundOnTheEntryItsBatchOrItsConversation) {
  const Bytes conv{7};
  store::ConvRec rec;
  rec.id = conv;
  rec.epoch.number = 5;
  rec.epoch.tag = testing::filled(0x10);
  auto entry = [&](store::OutboxPurpose p, std::optional<Bytes32> batch, std::optional<store::Deferred> d,
                   Bytes32 tag) {
    store::OutboxRec e;
    e.purpose = std::move(p);
    e.batch = batch;
    e.deferred = std::move(d);
    e.tag = tag;
    e.conv = conv;
    return e;
  };
  const store::OutboxPurpose commit{store::OutboxPurpose::Commit{}};
  const auto batch = testing::filled(0x42);
  const store::Deferred chunk{store::Deferred::Chunk{}};
  // The reference entry carries 3 as its own epoch, which the first expectation reads back.
  const store::Deferred reference{store::Deferred::Reference{{}, {}, 3}};
  // The chunk is tagged with the batch id and the reference with the conversation's epoch tag;
  // both share the batch.
  const std::vector<store::OutboxRec> outbox{entry(commit, batch, chunk, batch), entry(commit, batch, reference, rec.epoch.tag)};

  EXPECT_EQ(commit_entry_epoch(outbox, {rec}, outbox[1]), 3u) << "the reference's own epoch";
  EXPECT_EQ(commit_entry_epoch(outbox, {rec}, outbox[0]), 3u) << "a chunk's comes from its batch's reference";
  // Without its batch's reference in the outbox, a chunk has no epoch.
  EXPECT_EQ(commit_entry_epoch({outbox[0]}, {rec}, outbox[0]), std::nullopt);
  // A commit with no deferred part takes the conversation's epoch, 5, only when its tag is the
  // current epoch tag.
  EXPECT_EQ(commit_entry_epoch({}, {rec}, entry(commit, {}, {}, rec.epoch.tag)), 5u) << "at the epoch tag";
  EXPECT_EQ(commit_entry_epoch({}, {rec}, entry(commit, {}, {}, batch)), std::nullopt) << "an older tag";
  EXPECT_EQ(commit_entry_epoch({}, {rec}, entry(store::OutboxPurpose{store::OutboxPurpose::Invite{}}, {}, {},
                                                rec.epoch.tag)),
            std::nullopt);
}

}  // namespace
}  // namespace tessary::engine

namespace tessary::engine {
namespace {

// Only a request the ledger refuses for good gives an entry up; every other failure keeps it at the
// head, with nothing behind it posted.
TEST_F(OutboxTest, OnlyARefusedRequestGivesAPostUp) {
  using chain::LedgerError;
  struct Case {
    const char* name;
    LedgerError error;
    bool given_up;
  };
  const Case cases[] = {
      {"unavailable", LedgerError::unavailable("down"), false},
      {"not landed", LedgerError::not_landed("the blockhash expired"), false},
      {"malformed reply", LedgerError::malformed("a reply without a result"), false},
      {"invalid request", LedgerError::invalid_request("too large"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& outbox = alice->records().outbox;
    outbox.clear();
    const auto first = queue_text(c.name, conv);
    const auto behind = queue_text("behind it", conv);
    // Only the first post attempt fails, with the error of this case.
    alice_posts->failures.push_back(c.error);

    FaultList faults;
    auto posted = confirm_own_posts(*alice, faults);
    ASSERT_TRUE(posted) << to_string(posted.error());
    EXPECT_EQ(texts(faults), std::vector<std::string>{to_string(EngineError(c.error))});
    EXPECT_FALSE(faults[0].conversation);
    EXPECT_FALSE(message(first).pos);
    EXPECT_EQ(message(first).not_sent, c.given_up);
    EXPECT_EQ(*posted, c.given_up ? 1u : 0u);
    // What is behind the head is posted only once the head is given up; a kept head blocks it.
    EXPECT_EQ(message(behind).pos.has_value(), c.given_up);
    if (c.given_up) {
      EXPECT_TRUE(outbox.empty());
      continue;
    }
    ASSERT_EQ(outbox.size(), 2u);
    EXPECT_EQ(std::get<store::OutboxPurpose::Message>(outbox.front().purpose.value).id, first);
  }
}

// An invitation that never reaches the peer leaves its conversation marked, so the user is told to
// start again.
TEST_F(OutboxTest, AnInvitationGivenUpMarksItsConversationUndelivered) {
  // A separate store, so the key package is not written into Bob's storage.
  mls::MemoryKeyValueStore scratch;
  mls::KeyPackageParams params;
  const auto bob_id = testing::member_identity(*bob);
  params.credential = bob_id.credential;
  params.signature_private_key = bob_id.signature_private_key;
  params.lifetime = mls::Lifetime{now() - 3600, now() + 259200};
  params.capabilities = bob_id.capabilities;
  auto bundle = mls::build_key_package(*mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519), params, scratch,
                                       setup_rng);
  ASSERT_TRUE(bundle);
  // The key package, wrapped as an MLS message and encoded, is what the invitation carries for
  // Bob.
  const Bytes package = mls::encode(mls::MlsMessage{1, bundle->key_package});

  struct Case {
    const char* name;
    bool refuse_chunk;  // else the knock's package no longer parses
    std::string fault;
  };
  const Case cases[] = {
      {"its chunk is refused", true, "invalid ledger request: refused"},
      {"its knock cannot be built", false, "refused: an invited key package no longer parses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& outbox = alice->records().outbox;
    outbox.clear();
    conv_of(*alice).undelivered = false;
    auto group = load_group(alice->storage(), conv);
    ASSERT_TRUE(group);
    auto ctx = make_context(*alice);
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(queue_invitation_blob(*ctx, outbox, *group, store::InviteRec{Bytes(100, 0x77), {{bob->wallet(), package}}},
                                      5, chain::kFilePostRoom));
    if (c.refuse_chunk) {
      alice_posts->failures.push_back(chain::LedgerError::invalid_request("refused"));
    } else {
      // Replacing the knock's package with two bytes keeps it from parsing when the knock is
      // built.
      std::get<store::Deferred::Knock>(outbox.back().deferred->value).package = Bytes{1, 2};
    }
    ASSERT_TRUE(save_state(*alice));

    FaultList faults;
    ASSERT_TRUE(confirm_own_posts(*alice, faults));
    EXPECT_EQ(texts(faults), std::vector<std::string>{c.fault});
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults[0].conversation, conv);
    EXPECT_TRUE(outbox.empty());
    // Either way of losing the invitation leaves the conversation marked undelivered.
    EXPECT_TRUE(conv_of(*alice).undelivered);
  }
}

}  // namespace
}  // namespace tessary::engine
