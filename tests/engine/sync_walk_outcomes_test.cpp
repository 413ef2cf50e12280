// What one conversation's walk leaves in a sync's outcome: a store failure ends the sync, a waiting
// epoch is counted, a failed conversation keeps the counts of its last save, a conversation the walk
// set aside is not walked further, and the previous window is read only as far as both sources reach.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine/sync.hpp"
#include "platform/file_ops.hpp"
#include "tests/engine/epoch_fixture.hpp"
#include "tools/faulty_file_ops.hpp"

namespace tessary::engine::testing {
namespace {

class WalkOutcomes : public EpochTest {
 protected:
  WalkOutcomes() {
    // No key update falls due by age while these tests walk.
    conv_of(*alice).last_update = now();
    conv_of(*bob).last_update = now();
  }

  Result<SyncSummary, EngineError> synced(Device& d) {
    EXPECT_TRUE(save_state(*d));
    return sync_profile(*d);
  }
};

TEST_F(WalkOutcomes, AStoreFailureInsideAWalkEndsTheSync) {
  tools::FaultyFileOps files;
  // The engine goes before the file operations it holds.
  struct Release {
    Device& d;
    ~Release() {
      d.engine.reset();
      d.env.store.files = &platform::system_file_ops();
    }
  } release{bob};
  ASSERT_TRUE(save_state(*bob));
  bob.env.store.files = &files;
  reopen(bob);
  ASSERT_TRUE(sync_profile(*bob));
  // A save writes only what changed: once the slot moves, the walk's pass is all that changes.
  fake.set_slot(20);
  const int before = files.calls(tools::FileCall::Rename);
  ASSERT_TRUE(sync_profile(*bob));
  ASSERT_EQ(files.calls(tools::FileCall::Rename) - before, 1);

  fake.set_slot(30);
  files.fail(tools::FileCall::Rename, EIO, "state.bin");
  auto summary = sync_profile(*bob);
  ASSERT_FALSE(summary) << "the failure became a fault of " << summary->faults.size();
  EXPECT_EQ(summary.error().kind(), EngineError::Kind::Store);
}

TEST_F(WalkOutcomes, AnUndecidedEpochCountsAsWaiting) {
  // A commit whose chunks no source serves: its committer is unknown, so the epoch waits.
  post(alice, unserved_pointer(alice, 2, 4000, tools::fake_signature(99)), 20);
  fake.set_slot(100);
  auto summary = synced(bob);
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_TRUE(summary->faults.empty());
  EXPECT_EQ(summary->waiting, 1u);
}

// Bob's first pass reads one page and saves; the second reads the next page, finds the stored winner
// decided and cannot read its staged commit.
TEST_F(WalkOutcomes, AFailedConversationTakesItsCountsBackToTheWalksLastSave) {
  const store::Pos at{200, tools::fake_signature(77), 0};
  conv_of(*bob).candidates.push_back(
      store::CandRec{at, store::CandStatus{store::CandStatus::Valid{alice->wallet(), "not a staged commit", {}}}});
  post(alice, sealed_text(alice, "first page"), 110);
  post(alice, sealed_text(alice, "second page"), 250);
  fake.set_slot(300);
  fake.view(1).page_limit = 1;
  fake.view(2).page_limit = 1;

  auto summary = synced(bob);
  ASSERT_TRUE(summary) << to_string(summary.error());
  ASSERT_EQ(summary->faults.size(), 1u);
  EXPECT_EQ(to_string(summary->faults[0].error), "the MLS library refused: reading a staged commit");
  EXPECT_EQ(summary->faults[0].conversation, conv);
  EXPECT_EQ(summary->received, 1u);
  EXPECT_EQ(texts(bob), std::vector<std::string>{"first page"});
}

TEST_F(WalkOutcomes, APassThatSetsTheConversationAsideEndsItsWalk) {
  bob_removes_alice_at(60);

  auto summary = synced(alice);
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_TRUE(summary->faults.empty());
  EXPECT_TRUE(conv_of(*alice).retired);
  EXPECT_TRUE(conv_of(*alice).closed_by_peer);
}

// Source two reports a slot below what an earlier pass of the new epoch read through.
TEST_F(WalkOutcomes, PreviousWindowStopsAtTheLowerSourceEvenBelowTheReadThrough) {
  const Bytes late = sealed_text(alice, "late in epoch 1");
  post(alice, key_update_post(alice), 400);
  fake.set_slot(450);
  ASSERT_EQ(pass(bob), EpochStep::Advanced);
  fake.set_slot(500);
  ASSERT_EQ(pass(bob), EpochStep::Quiet);
  ASSERT_EQ(conv_of(*bob).epoch.read_through, 500u);
  ASSERT_EQ(conv_of(*bob).previous->close, 550u);

  fake.add_post(conv_of(*bob).previous->tag, late, 470);
  fake.set_slot(600);
  fake.view(2).slot = 460;
  ASSERT_TRUE(finish_previous_epoch(*bob, conv, summary));
  EXPECT_TRUE(texts(bob).empty());

  fake.view(2).slot.reset();
  ASSERT_TRUE(finish_previous_epoch(*bob, conv, summary));
  EXPECT_EQ(texts(bob), std::vector<std::string>{"late in epoch 1"});
}

}  // namespace
}  // namespace tessary::engine::testing
