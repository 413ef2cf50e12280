// Epoch passes on Alice's side of the fixture conversation: what a pass reads, where its cursor
// stops, when a winner is applied, and what entering the next epoch puts right.
#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "core/pointer.hpp"
#include "crypto/ed25519.hpp"
#include "mls/key_package.hpp"
#include "engine/epochs.hpp"
#include "engine/next_epoch.hpp"
#include "engine/rows.hpp"
#include "engine/sending.hpp"
#include "tests/engine/epoch_fixture.hpp"

namespace tessary::engine::testing {
namespace {

using store::CandStatus;


class EpochReader : public EpochTest {
 protected:
  // Alice's commit adding a device of Bob's wallet whose key package is valid over `life`, held
  // pending and sealed as her own post; with `inviting` its Welcome waits as the invitation.
  Bytes own_add_commit(mls::Lifetime life, bool inviting) {
    const auto& suite = *mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519);
    mls::KeyPackageParams params;
    params.signature_private_key = SecretBytes(Bytes(32, 0x0D));
    params.credential =
        core::make_credential(bob->wallet(), *crypto::ed25519_public_from_seed(params.signature_private_key)).credential;
    params.lifetime = life;
    params.capabilities = core::leaf_capabilities();
    auto kp = mls::build_key_package(suite, params, setup_rng);
    EXPECT_TRUE(kp);
    auto group = load_group(alice->storage(), conv);
    EXPECT_TRUE(group);
    if (!kp || !group) return {};
    auto out = group->commit_add({kp->key_package}, life.not_before, setup_rng);
    EXPECT_TRUE(out);
    if (!out) return {};
    const auto data = sealed_frame(alice, core::FrameClass::kCommit, out->commit);
    auto& c = conv_of(*alice);
    c.own_posts.emplace_back(c.epoch.number, post_digest(data));
    if (inviting) c.pending_invite = store::InviteRec{*out->welcome, {}};
    c.needs_update = false;
    return data;
  }
};

TEST_F(EpochReader, EmptyEpochIsQuietAndReadsThroughTheCurrentSlot) {
  fake.set_slot(500);
  EXPECT_EQ(pass(alice), EpochStep::Quiet);
  const auto& c = conv_of(*alice);
  EXPECT_FALSE(c.epoch.cursor);
  EXPECT_TRUE(c.candidates.empty());
  EXPECT_EQ(c.epoch.read_through, 500u);
}

TEST_F(EpochReader, ListingStoppedEarlyReadsOnlyWhatBothSourcesListed) {
  post(bob, sealed_text(bob, "at 900"), 900);
  post(bob, sealed_text(bob, "at 950"), 950);
  fake.set_slot(1000);
  fake.view(1).page_limit = 1;
  EXPECT_EQ(pass(alice), EpochStep::Partial);
  EXPECT_EQ(conv_of(*alice).epoch.read_through, 900u);
  EXPECT_EQ(texts(alice), std::vector<std::string>{"at 900"});
  // The next pass lists on from the cursor and finds the rest.
  EXPECT_EQ(pass(alice), EpochStep::Quiet);
  EXPECT_EQ(texts(alice), (std::vector<std::string>{"at 900", "at 950"}));
  EXPECT_EQ(summary.received, 2u);
}

TEST_F(EpochReader, WinnerAppliesOnceTheBoundReachesItsEffectiveSlotAndClosesItsWindow) {
  // The epoch counts from slot 100, so a commit posted at 50 takes effect at 100.
  conv_of(*alice).epoch.start_slot = 100;
  post(bob, key_update_post(bob), 50);
  fake.set_slot(99);
  EXPECT_EQ(pass(alice), EpochStep::Undecided);
  EXPECT_EQ(conv_of(*alice).epoch.number, 1u);

  post(bob, sealed_text(bob, "at 250"), 250);
  post(bob, sealed_text(bob, "at 251"), 251);
  fake.set_slot(300);
  EXPECT_EQ(pass(alice), EpochStep::Advanced);
  const auto& c = conv_of(*alice);
  EXPECT_EQ(c.epoch.number, 2u);
  EXPECT_EQ(c.epoch.start_slot, 100u);
  EXPECT_EQ(c.epoch.previous_committer, bob->wallet());
  EXPECT_EQ(c.epoch.read_through, 0u);
  EXPECT_FALSE(c.epoch.cursor);
  ASSERT_TRUE(c.previous);
  EXPECT_EQ(c.previous->close, 250u);
  EXPECT_EQ(c.previous->winner_slot, 100u);
  // The window closes at 250: the post at 251 is never read.
  EXPECT_EQ(texts(alice), std::vector<std::string>{"at 250"});
  EXPECT_EQ(summary.epochs, 1u);
}

TEST_F(EpochReader, WinnerAppliesAtTheFirstBoundThatReachesItsEffectiveSlot) {
  conv_of(*alice).epoch.start_slot = 100;
  post(bob, key_update_post(bob), 50);
  for (const auto& [slot, step] : {std::pair{99, EpochStep::Undecided}, std::pair{100, EpochStep::Advanced}}) {
    fake.set_slot(slot);
    EXPECT_EQ(pass(alice), step) << slot;
  }
  EXPECT_EQ(conv_of(*alice).epoch.start_slot, 100u);
}

TEST_F(EpochReader, UnresolvedWinnerStopsTheCursorBeforeTheFirstMessagePastItsWindow) {
  post(bob, unserved_pointer(bob, 2, 5000, tools::fake_signature(77)), 100);
  post(bob, sealed_text(bob, "at 200"), 200);
  const auto late = post(bob, sealed_text(bob, "at 260"), 260);
  fake.set_slot(400);
  EXPECT_EQ(pass(alice), EpochStep::Undecided);
  EXPECT_EQ(texts(alice), std::vector<std::string>{"at 200"});
  const auto& c = conv_of(*alice);
  ASSERT_TRUE(c.epoch.cursor);
  EXPECT_EQ(c.epoch.cursor->slot, 200u);
  EXPECT_LT(c.epoch.cursor->slot, late.slot);
  ASSERT_EQ(c.candidates.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CandStatus::Unresolved>(c.candidates[0].status.value));
}

TEST_F(EpochReader, PostsThatCanNeverBeCommitsLeaveTheEpochQuiet) {
  // Each is judged once and never wins: garbage, trailing bytes after a commit, an application
  // message in a commit frame.
  const Bytes commit = [&] {
    auto update = key_update_post(bob);
    auto opened = core::open_sealed_frame(conv_of(*bob).epoch.wire, core::SealDomain::Wire, tag_of(bob), update);
    EXPECT_TRUE(opened);
    return opened->body;
  }();
  Bytes trailing = commit;
  trailing.push_back(0);
  const auto app = core::open_sealed_frame(conv_of(*bob).epoch.wire, core::SealDomain::Wire, tag_of(bob),
                                           sealed_text(bob, "hello"));
  ASSERT_TRUE(app);
  post(bob, sealed_frame(bob, core::FrameClass::kCommit, Bytes(300, 0x55)), 20);
  post(bob, sealed_frame(bob, core::FrameClass::kCommit, trailing), 21);
  post(bob, sealed_frame(bob, core::FrameClass::kCommit, app->body), 22);
  post(bob, sealed_frame(bob, 6, commit), 23);  // a class that carries no commit
  fake.set_slot(400);
  EXPECT_EQ(pass(alice), EpochStep::Quiet);
  const auto& c = conv_of(*alice);
  ASSERT_EQ(c.candidates.size(), 3u);
  for (const auto& cand : c.candidates) EXPECT_TRUE(std::holds_alternative<CandStatus::Invalid>(cand.status.value));
  EXPECT_EQ(c.epoch.number, 1u);
}

TEST_F(EpochReader, StuckFaultIsListedOncePerSync) {
  const auto data = unserved_pointer(bob, 2, 5000, tools::fake_signature(78));
  const auto at = post(bob, data, 100);
  conv_of(*alice).candidates.push_back(
      store::CandRec{store::Pos{at.slot, at.signature, 0}, CandStatus{CandStatus::Unresolved{data, {400, 900, 1200}}}});
  fake.set_slot(1300);
  EXPECT_EQ(pass(alice), EpochStep::Undecided);
  EXPECT_EQ(pass(alice), EpochStep::Undecided);
  const auto stuck = std::count_if(summary.faults.begin(), summary.faults.end(),
                                   [&](const ConversationFault& f) { return f.error == stuck_refusal(); });
  EXPECT_EQ(stuck, 1);
  // The list already shows the conversation stuck: it grows no further.
  EXPECT_EQ(std::get<CandStatus::Unresolved>(conv_of(*alice).candidates[0].status.value).unknown,
            (std::vector<std::uint64_t>{400, 900, 1200}));
}

// Alice's own Add commit whose key package ends exactly at the block time of its slot.
TEST_F(EpochReader, OwnCommitClearedAtItsLandingTimeDropsTheInvitationOrAsksForAnUpdate) {
  for (const bool inviting : {false, true}) {
    SCOPED_TRACE(inviting);
    auto& a = *alice;
    const std::uint64_t slot = 20 + (inviting ? 1 : 0);
    const auto block_time = static_cast<std::uint64_t>(1'700'000'000 + slot);
    post(alice, own_add_commit({block_time - 100, block_time}, inviting), slot);
    fake.set_slot(400);
    EXPECT_EQ(pass(alice), EpochStep::Quiet);
    EXPECT_FALSE(load_group(a.storage(), conv)->pending_commit());
    EXPECT_FALSE(conv_of(a).pending_invite);
    EXPECT_EQ(conv_of(a).needs_update, !inviting);
    EXPECT_TRUE(std::holds_alternative<CandStatus::Invalid>(conv_of(a).candidates.back().status.value));
    // A dropped invitation is told once, with the times that show a clock ahead of the ledger's.
    EXPECT_EQ(pass(alice), EpochStep::Quiet);
    EXPECT_EQ(conv_of(a).undelivered, inviting);
    std::vector<std::string> faults;
    for (const auto& f : summary.faults) {
      EXPECT_EQ(f.conversation, conv);
      faults.push_back(to_string(f.error));
    }
    const std::vector<std::string> told{
        "refused: this device's invitation was not delivered: the invited key package was not valid when its commit "
        "landed; start the conversation again: key package valid from 1699999921 until before 1700000021, judged at "
        "1700000021"};
    EXPECT_EQ(faults, inviting ? told : std::vector<std::string>{});
  }
}

// One invitation commit whose bytes landed twice, its package valid at the first landing only: the
// first copy wins and sends the invitation, also when its block time was not known at first.
TEST_F(EpochReader, AnInvitationLandingTwiceAcrossItsPackagesEndWinsWithItsFirstCopy) {
  for (const bool first_time_late : {false, true}) {
    SCOPED_TRACE(first_time_late ? "the first copy unresolved at first" : "both copies judged in one pass");
    conv = another_conversation();
    auto& a = *alice;
    const auto number = conv_of(a).epoch.number;
    const auto data = own_add_commit({1'699'999'920, 1'700'000'100}, true);
    const auto first = post(alice, data, 20);
    post(alice, data, 120);
    fake.set_slot(400);
    if (first_time_late) {
      fake.view(1).block_times[20] = std::nullopt;
      EXPECT_EQ(pass(alice), EpochStep::Undecided);
      const auto& c = conv_of(a);
      ASSERT_EQ(c.candidates.size(), 2u);
      EXPECT_TRUE(std::holds_alternative<CandStatus::Unresolved>(c.candidates[0].status.value));
      EXPECT_TRUE(std::holds_alternative<CandStatus::Invalid>(c.candidates[1].status.value));
      EXPECT_TRUE(load_group(a.storage(), conv)->pending_commit());
      EXPECT_TRUE(c.pending_invite);
      fake.view(1).block_times.clear();
    }
    ASSERT_EQ(pass(alice), EpochStep::Advanced);
    const auto& c = conv_of(a);
    EXPECT_EQ(c.epoch.number, number + 1);
    ASSERT_TRUE(c.previous);
    EXPECT_EQ(c.previous->winner_slot, first.slot);
    EXPECT_FALSE(c.pending_invite);
    EXPECT_FALSE(c.undelivered);
    EXPECT_TRUE(std::any_of(a.records().outbox.begin(), a.records().outbox.end(), [](const store::OutboxRec& e) {
      return std::holds_alternative<store::OutboxPurpose::Invite>(e.purpose.value);
    }));
    EXPECT_TRUE(summary.faults.empty());
  }
}

}  // namespace
}  // namespace tessary::engine::testing
