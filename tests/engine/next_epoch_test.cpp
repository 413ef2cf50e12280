// Entering the next epoch on Alice's side: the previous window, the winner's merge, and what was
// prepared for the old epoch (own messages that landed late, own commits that lost, invitations).
#include <algorithm>
#include <ostream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "engine/next_epoch.hpp"
#include "engine/outbox.hpp"
#include "engine/sending.hpp"
#include "engine/sync.hpp"
#include "tests/engine/epoch_fixture.hpp"

namespace tessary::engine::testing {
namespace {

class NextEpoch : public EpochTest {
 protected:
  // Alice queues a text and it lands at `slot`: its post leaves the outbox and its position is known.
  std::uint64_t own_landed(std::string_view text, std::uint64_t slot) {
    auto id = queue_message(*alice, conv, encode_text_content(text), text, std::nullopt);
    EXPECT_TRUE(id);
    auto& outbox = alice->records().outbox;
    const auto at = post(alice, outbox.back().data, slot);
    outbox.pop_back();
    for (auto& m : alice->records().messages) {
      if (m.id == *id) m.pos = store::Pos{at.slot, at.signature, 0};
    }
    return *id;
  }
  const store::MsgRec& message(std::uint64_t id) {
    const auto& ms = alice->records().messages;
    return *std::find_if(ms.begin(), ms.end(), [&](const store::MsgRec& m) { return m.id == id; });
  }
};

TEST_F(NextEpoch, OwnMessagesPastTheCloseAreSealedAgainForTheNewEpoch) {
  const auto on_time = own_landed("at 450", 450);
  const auto late = own_landed("at 451", 451);
  Bytes32 stale{};
  stale.fill(0xEE);
  conv_of(*alice).own_posts.insert(conv_of(*alice).own_posts.begin(), {0, stale});
  post(bob, key_update_post(bob), 300);
  fake.set_slot(600);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);

  const auto& c = conv_of(*alice);
  EXPECT_EQ(message(on_time).epoch, 1u);
  EXPECT_TRUE(message(on_time).pos);
  EXPECT_EQ(message(late).epoch, 2u);
  EXPECT_FALSE(message(late).pos);
  EXPECT_EQ(summary.resent, 1u);
  const auto& outbox = alice->records().outbox;
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].tag, c.epoch.tag);
  EXPECT_EQ(outbox[0].purpose, (store::OutboxPurpose{store::OutboxPurpose::Message{late}}));
  // Own posts of epochs before the old one are forgotten; the old epoch's stay, the new post joins.
  ASSERT_EQ(c.own_posts.size(), 3u);
  EXPECT_EQ(c.own_posts[0].first, 1u);
  EXPECT_EQ(c.own_posts[1].first, 1u);
  EXPECT_EQ(c.own_posts[2], (std::pair<std::uint64_t, Bytes32>{2, post_digest(outbox[0].data)}));
}

// Alice's post of a queued text answers "not finalized in time" yet lands after the bound of the pass
// that enters epoch 2, as read source two lags at 120, so it is looked for only after that entry and
// under the old epoch's tag, whose window closes at 250. A copy at the close is the message's landing;
// no reader places one past it, so the text is sealed again for epoch 2. Bob holds it once, where
// Alice has it.
struct LateCopy {
  const char* name;
  std::uint64_t slot;
  bool sealed_again;
};
void PrintTo(const LateCopy& c, std::ostream* os) { *os << c.name; }

class LateCopyOfAQueuedMessage : public NextEpoch, public ::testing::WithParamInterface<LateCopy> {};

TEST_P(LateCopyOfAQueuedMessage, IsItsLandingOnlyUpToTheOldWindowsClose) {
  const auto& c = GetParam();
  const auto id = queue_message(*alice, conv, encode_text_content("landed late"), "landed late", std::nullopt);
  ASSERT_TRUE(id);
  post(bob, key_update_post(bob), 100);
  fake.set_slot(c.slot - 1);
  alice_posts->failures_land = true;
  alice_posts->failures.push_back(chain::LedgerError::not_landed("not finalized in time"));
  FaultList faults;
  ASSERT_TRUE(confirm_own_posts(*alice, faults));
  ASSERT_EQ(fake.transactions().back().slot, c.slot);
  const auto on_chain = fake.transactions().size();

  fake.view(2).slot = 120;
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  ASSERT_EQ(conv_of(*alice).previous->close, 250u);
  faults.clear();
  ASSERT_TRUE(confirm_own_posts(*alice, faults));
  EXPECT_TRUE(faults.empty());
  EXPECT_TRUE(alice->records().outbox.empty());
  EXPECT_EQ(fake.transactions().size() - on_chain, c.sealed_again ? 1u : 0u);
  const auto& last = fake.transactions().back();
  const auto& mine = message(*id);
  EXPECT_EQ(mine.pos, (store::Pos{last.slot, last.signature, 0}));
  EXPECT_EQ(mine.epoch, c.sealed_again ? 2u : 1u);
  EXPECT_EQ(last.instructions[0].tags[0], c.sealed_again ? conv_of(*alice).epoch.tag : conv_of(*alice).previous->tag);

  fake.view(2).slot.reset();
  fake.set_slot(400);
  conv_of(*bob).last_update = now();
  ASSERT_TRUE(save_state(*bob));
  auto synced = sync_profile(*bob);
  ASSERT_TRUE(synced) << to_string(synced.error());
  EXPECT_TRUE(synced->faults.empty());
  std::vector<std::pair<std::string, std::optional<store::Pos>>> held;
  for (const auto& m : bob->records().messages) {
    if (m.conv == conv) held.emplace_back(m.text, m.pos);
  }
  EXPECT_EQ(held, (decltype(held){{"landed late", mine.pos}}));
}

INSTANTIATE_TEST_SUITE_P(AroundTheClose, LateCopyOfAQueuedMessage,
                         ::testing::Values(LateCopy{"AtTheClose", 250, false}, LateCopy{"PastTheClose", 251, true}),
                         [](const ::testing::TestParamInfo<LateCopy>& info) { return std::string(info.param.name); });

// A late message that no longer fits a post is marked not sent, and the epoch is still entered: the
// room is shrunk after sending, which no setting does today.
TEST_F(NextEpoch, ALateMessageThatCannotBeSealedAgainIsNotSentAndTheEpochIsEntered) {
  const auto long_one = own_landed(std::string(600, 'x'), 451);
  const auto short_one = own_landed("short", 452);
  post(bob, key_update_post(bob), 300);
  fake.set_slot(600);
  fake.view(1).post_room = 600;
  ASSERT_EQ(pass(alice), EpochStep::Advanced);

  const auto& c = conv_of(*alice);
  EXPECT_EQ(c.epoch.number, 2u);
  EXPECT_FALSE(message(long_one).pos);
  EXPECT_TRUE(message(long_one).not_sent);
  EXPECT_FALSE(message(short_one).pos);
  EXPECT_FALSE(message(short_one).not_sent);
  EXPECT_EQ(message(short_one).epoch, 2u);
  EXPECT_EQ(summary.resent, 1u);
  const auto& outbox = alice->records().outbox;
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].purpose, (store::OutboxPurpose{store::OutboxPurpose::Message{short_one}}));
  ASSERT_EQ(summary.faults.size(), 1u);
  EXPECT_EQ(summary.faults[0].conversation, conv);
  EXPECT_EQ(to_string(summary.faults[0].error),
            "refused: a message could not be sealed again on the current epoch and was not sent: refused: the message "
            "is too long for one post");
  // Nothing is left for a later pass to fail on.
  EXPECT_EQ(pass(alice), EpochStep::Quiet);
  EXPECT_EQ(summary.faults.size(), 1u);
}

TEST_F(NextEpoch, NextWinnerLowersThePreviousCloseBeforeItsWindowIsRead) {
  const auto old_message = sealed_text(bob, "epoch 1 at 200");
  post(bob, key_update_post(bob), 100);
  fake.set_slot(130);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  SyncSummary bobs;
  ASSERT_EQ(read_epoch(*bob, conv, bobs), EpochStep::Advanced);
  ASSERT_EQ(conv_of(*alice).previous->close, 250u);

  // Bob committed the epoch before, so his next commit at 140 counts from 165.
  fake.add_post(conv_of(*alice).previous->tag, old_message, 200);
  post(bob, key_update_post(bob), 140);
  fake.set_slot(400);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  EXPECT_EQ(conv_of(*alice).epoch.number, 3u);
  EXPECT_EQ(conv_of(*alice).epoch.start_slot, 165u);
  EXPECT_EQ(conv_of(*alice).previous->close, 315u);
  EXPECT_TRUE(texts(alice).empty());
}

TEST_F(NextEpoch, LostOwnUpdateIsDroppedAndAskedForAgain) {
  // A key update leaves the members as they were, so whether the peer is verified is not judged again.
  conv_of(*alice).peer_verified = false;
  ASSERT_TRUE(commit_key_update(*alice, conv));
  const auto mine = alice->records().outbox.back().data;
  post(alice, mine, 120);
  post(bob, key_update_post(bob), 110);
  fake.set_slot(400);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  EXPECT_TRUE(conv_of(*alice).needs_update);
  EXPECT_FALSE(load_group(alice->storage(), conv)->pending_commit());
  // The losing commit still waiting in the outbox is never posted.
  EXPECT_TRUE(alice->records().outbox.empty());
  EXPECT_EQ(conv_of(*alice).epoch.previous_committer, bob->wallet());
  EXPECT_FALSE(conv_of(*alice).peer_verified);
}

TEST_F(NextEpoch, WinningOwnUpdateResetsTheCountsAndAnUnqueueableInvitationIsReported) {
  auto& c = conv_of(*alice);
  c.sent_since_update = 12;
  c.pending_invite = store::InviteRec{Bytes{1, 2, 3}, {{bob->wallet(), Bytes{9, 9}}}};
  post(alice, key_update_post(alice), 120);
  fake.set_slot(400);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  const auto& after = conv_of(*alice);
  EXPECT_EQ(after.sent_since_update, 0u);
  EXPECT_EQ(after.last_update, static_cast<std::uint64_t>(clock.wall_millis() / 1000));
  EXPECT_FALSE(after.pending_invite);
  EXPECT_TRUE(after.undelivered);
  ASSERT_FALSE(summary.faults.empty());
  EXPECT_EQ(summary.faults.back().conversation, conv);
  EXPECT_EQ(summary.faults.back().error.kind(), EngineError::Kind::Refused);
  EXPECT_EQ(after.epoch.previous_committer, alice->wallet());
}

TEST_F(NextEpoch, WinningInvitationSealsEveryPostedMessageOfTheOldEpochAgain) {
  // A second conversation still at epoch 0: Alice's group alone with its Add commit pending.
  auto& a = *alice;
  const auto& suite = *mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519);
  mls::KeyPackageParams params;
  const auto bob_id = member_identity(*bob);
  params.credential = bob_id.credential;
  params.signature_private_key = bob_id.signature_private_key;
  const auto now = static_cast<std::uint64_t>(clock.wall_millis() / 1000);
  params.lifetime = mls::Lifetime{now - 3600, now + 259200};
  params.capabilities = bob_id.capabilities;
  auto kp = mls::build_key_package(suite, params, bob->storage(), setup_rng);
  ASSERT_TRUE(kp);
  auto group = mls::Group::create(a.storage(), core::group_create_config(), member_identity(a), now, setup_rng);
  ASSERT_TRUE(group);
  auto out = group->commit_add({kp->key_package}, now, setup_rng);
  ASSERT_TRUE(out);
  auto record = conversation_record(*group, bob->wallet(), bob->device_key());
  record.pending_invite = store::InviteRec{*out->welcome, {}};
  a.records().conversations.push_back(record);
  const Bytes id = group->group_id();
  conv = id;

  const auto early = own_landed("written alone", 5);
  // Another landed while its entry stayed queued: the reader places it, and it travels again once.
  const auto unrecorded = *queue_message(a, id, encode_text_content("landed unrecorded"), "landed unrecorded",
                                         std::nullopt);
  post(alice, a.records().outbox.back().data, 6);
  const auto commit = sealed_frame(alice, core::FrameClass::kCommit, out->commit);
  conv_of(a).own_posts.emplace_back(0, post_digest(commit));
  post(alice, commit, 10);
  fake.set_slot(300);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  for (const auto m : {early, unrecorded}) {
    EXPECT_EQ(message(m).epoch, 1u);
    EXPECT_FALSE(message(m).pos);
    std::vector<Bytes32> queued_at;
    for (const auto& e : a.records().outbox) {
      if (e.purpose == store::OutboxPurpose{store::OutboxPurpose::Message{m}}) queued_at.push_back(e.tag);
    }
    EXPECT_EQ(queued_at, std::vector<Bytes32>{conv_of(a).epoch.tag});
  }
  EXPECT_EQ(summary.resent, 2u);
  EXPECT_FALSE(conv_of(a).pending_invite);
  // The invitation itself leaves now, as a blob for the new epoch.
  EXPECT_FALSE(conv_of(a).undelivered);
  EXPECT_TRUE(std::any_of(a.records().outbox.begin(), a.records().outbox.end(), [](const store::OutboxRec& e) {
    return std::holds_alternative<store::OutboxPurpose::Invite>(e.purpose.value);
  }));
}

// Which own messages landed too late for the peer to read them in their epoch: old epoch 5 closing
// at 450, the epoch before it closing at 300.
TEST(NextLateOutgoing, OwnPostsPastTheirWindowsClose) {
  const Bytes id{7};
  struct Case {
    const char* name;
    bool outgoing;
    std::uint64_t epoch;
    std::optional<std::uint64_t> slot;
    bool whole_old_epoch;
    bool late;
  };
  const Case cases[] = {
      {"old epoch at its close", true, 5, 450, false, false},
      {"old epoch after its close", true, 5, 451, false, true},
      {"epoch before at the previous close", true, 4, 300, false, false},
      {"epoch before after the previous close", true, 4, 301, false, true},
      {"two epochs before", true, 3, 900, false, false},
      {"not posted yet", true, 5, std::nullopt, false, false},
      {"received", false, 5, 900, false, false},
      {"whole old epoch", true, 5, 10, true, true},
  };
  for (const auto& c : cases) {
    store::MsgRec m;
    m.conv = id;
    m.outgoing = c.outgoing;
    m.epoch = c.epoch;
    if (c.slot) m.pos = store::Pos{*c.slot, {}, 0};
    store::MsgRec other_conversation = m;
    other_conversation.conv = Bytes{8};
    const std::vector<store::MsgRec> messages{other_conversation, m};
    const auto found = next_late_outgoing(messages, id, 5, 450, 300, 0, c.whole_old_epoch);
    EXPECT_EQ(found, c.late ? std::optional<std::size_t>{1} : std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace tessary::engine::testing
