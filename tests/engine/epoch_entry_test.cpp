// When an epoch pass may enter the next epoch and what entering it settles: the previous window read
// to its end first, this device's own posts judged against its pending commit, the peer judged again
// after a change of members, a lost own commit's whole batch dropped, and a winning peer commit
// counted as hearing from the peer.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "engine/sync.hpp"
#include "tests/engine/epoch_fixture.hpp"

namespace tessary::engine::testing {
namespace {

class EpochEntry : public EpochTest {};

// 120 of Alice's posts lie in epoch 1's window after her commit; with one post per listing, the 64
// listings a window read may make end before its close.
TEST_F(EpochEntry, NextEpochWaitsUntilThePreviousWindowIsRead) {
  std::vector<Bytes> old_posts;
  for (int i = 0; i < 120; ++i) old_posts.push_back(sealed_text(alice, "old " + std::to_string(i)));
  post(alice, key_update_post(alice), 100);
  fake.set_slot(100);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  for (std::size_t i = 0; i < old_posts.size(); ++i) {
    fake.add_post(conv_of(*alice).previous->tag, old_posts[i], 101 + i);
  }
  post(alice, key_update_post(alice), 230);
  fake.set_slot(400);
  fake.view(1).page_limit = 1;
  fake.view(2).page_limit = 1;

  ASSERT_EQ(pass(bob), EpochStep::Advanced);
  summary = {};
  ASSERT_EQ(pass(bob), EpochStep::Undecided);
  EXPECT_EQ(conv_of(*bob).epoch.number, 2u);
  ASSERT_EQ(summary.faults.size(), 1u);
  EXPECT_EQ(to_string(summary.faults[0].error),
            to_string(EngineError(chain::LedgerError::unavailable(
                "the previous epoch's tag holds more than one sync reads; the next epoch waits until its window is "
                "read"))));
  EXPECT_EQ(texts(bob).size(), 64u);

  fake.view(1).page_limit.reset();
  fake.view(2).page_limit.reset();
  conv_of(*bob).last_update = now();
  ASSERT_TRUE(save_state(*bob));
  auto synced = sync_profile(*bob);
  ASSERT_TRUE(synced) << to_string(synced.error());
  EXPECT_TRUE(synced->faults.empty());
  EXPECT_EQ(conv_of(*bob).epoch.number, 3u);
  ASSERT_EQ(texts(bob).size(), 120u);
  EXPECT_EQ(texts(bob).back(), "old 119");
}

TEST_F(EpochEntry, OwnPostWithoutAPendingCommitIsInvalid) {
  post(alice, key_update_post(alice), 100);
  auto group = load_group(alice->storage(), conv);
  ASSERT_TRUE(group);
  ASSERT_TRUE(group->clear_pending_commit());
  fake.set_slot(400);
  ASSERT_EQ(pass(alice), EpochStep::Quiet);
  ASSERT_EQ(conv_of(*alice).candidates.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<store::CandStatus::Invalid>(conv_of(*alice).candidates[0].status.value));
}

// Alice's invitation of Bob's device wins at slot 10; whether the peer is verified is judged at that
// slot, whatever it was before.
TEST_F(EpochEntry, AChangeOfMembersJudgesThePeerAgainAtTheWinnersSlot) {
  struct Case {
    const char* name;
    std::uint64_t revoked;
    bool verified_before;
    bool verified_after;
  };
  const Case cases[] = {
      {"revoked before the commit's slot", 5, true, false},
      {"revoked after it", 200, false, true},
  };
  const auto& suite = *mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    revoke(bob->wallet(), bob->device_key(), c.revoked);
    mls::KeyPackageParams params;
    const auto bob_id = member_identity(*bob);
    params.credential = bob_id.credential;
    params.signature_private_key = bob_id.signature_private_key;
    params.lifetime = mls::Lifetime{now() - 3600, now() + 259200};
    params.capabilities = bob_id.capabilities;
    auto kp = mls::build_key_package(suite, params, bob->storage(), setup_rng);
    ASSERT_TRUE(kp);
    auto group =
        mls::Group::create(alice->storage(), core::group_create_config(), member_identity(*alice), now(), setup_rng);
    ASSERT_TRUE(group);
    auto out = group->commit_add({kp->key_package}, now(), setup_rng);
    ASSERT_TRUE(out);
    auto record = conversation_record(*group, bob->wallet(), bob->device_key());
    record.peer_verified = c.verified_before;
    record.pending_invite = store::InviteRec{*out->welcome, {}};
    alice->records().conversations.push_back(record);
    conv = group->group_id();
    const auto commit = sealed_frame(alice, core::FrameClass::kCommit, out->commit);
    conv_of(*alice).own_posts.emplace_back(0, post_digest(commit));
    post(alice, commit, 10);
    fake.set_slot(300);

    ASSERT_EQ(pass(alice), EpochStep::Advanced);
    EXPECT_EQ(conv_of(*alice).peer_verified, c.verified_after);
  }
}

// Bob's key update wins epoch 1 over Alice's, which was too large for one post and waits in the
// outbox as chunks and a pointer.
TEST_F(EpochEntry, LosingOwnUpdateLeavesTheOutboxWithItsWholeBatch) {
  ASSERT_FALSE(queue_key_update(alice, conv, 1000).empty());
  ASSERT_GT(alice->records().outbox.size(), 2u);
  post(bob, key_update_post(bob), 50);
  fake.set_slot(400);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  EXPECT_TRUE(alice->records().outbox.empty());
  EXPECT_TRUE(conv_of(*alice).needs_update);
}

TEST_F(EpochEntry, WinningPeerCommitCountsAsHearingFromThePeer) {
  conv_of(*alice).answered = false;
  conv_of(*alice).heard_epoch.reset();
  post(bob, key_update_post(bob), 50);
  fake.set_slot(400);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  EXPECT_TRUE(texts(alice).empty());
  EXPECT_TRUE(conv_of(*alice).answered);
  EXPECT_EQ(conv_of(*alice).heard_epoch, std::optional<std::uint64_t>(2));
}

}  // namespace
}  // namespace tessary::engine::testing
