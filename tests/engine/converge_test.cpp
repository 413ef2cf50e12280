// Both devices read the same posts and must decide alike: competing key updates, a restart in an
// undecided epoch, and a hostile peer's replays, revoked device, oversized pointer and removal.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/pointer.hpp"
#include "engine/candidates.hpp"
#include "tests/engine/epoch_fixture.hpp"

namespace tessary::engine::testing {
namespace {

class Converge : public EpochTest {
 protected:
  // Passes on both sides until neither moves.
  void settle(int passes = 4) {
    for (int i = 0; i < passes; ++i) {
      ASSERT_TRUE(read_epoch(*alice, conv, summary));
      ASSERT_TRUE(read_epoch(*bob, conv, bob_summary));
    }
  }
  void expect_same_epoch(std::uint64_t number) {
    const auto& a = conv_of(*alice).epoch;
    const auto& b = conv_of(*bob).epoch;
    EXPECT_EQ(a.number, number);
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.tag, b.tag);
    EXPECT_EQ(a.wire, b.wire);
    EXPECT_EQ(a.start_slot, b.start_slot);
    EXPECT_EQ(a.previous_committer, b.previous_committer);
  }
  SyncSummary bob_summary;
};

TEST_F(Converge, CompetingKeyUpdatesEndInOneWinnerAndEveryMessageArrivesOnce) {
  post(alice, sealed_text(alice, "alice before"), 20);
  post(bob, sealed_text(bob, "bob before"), 21);
  post(alice, key_update_post(alice), 100);
  post(bob, key_update_post(bob), 100);
  post(alice, sealed_text(alice, "alice late in epoch 1"), 120);
  fake.set_slot(400);
  settle();
  expect_same_epoch(2);
  // The loser asks for another update; the winner's pending commit is merged.
  EXPECT_NE(conv_of(*alice).needs_update, conv_of(*bob).needs_update);
  post(bob, sealed_text(bob, "bob in epoch 2"), 410);
  fake.set_slot(600);
  settle();
  EXPECT_EQ(texts(bob), (std::vector<std::string>{"alice before", "alice late in epoch 1"}));
  EXPECT_EQ(texts(alice), (std::vector<std::string>{"bob before", "bob in epoch 2"}));
  EXPECT_TRUE(summary.faults.empty());
  EXPECT_TRUE(bob_summary.faults.empty());
}

TEST_F(Converge, RestartInAnUndecidedEpochPicksTheSameWinner) {
  // Both epochs count from slot 200, so the two commits tie on slot and the signature decides.
  conv_of(*alice).epoch.start_slot = 200;
  conv_of(*bob).epoch.start_slot = 200;
  post(alice, key_update_post(alice), 100);
  post(bob, key_update_post(bob), 110);
  fake.set_slot(150);
  EXPECT_EQ(read_epoch(*alice, conv, summary), EpochStep::Undecided);
  EXPECT_EQ(read_epoch(*bob, conv, bob_summary), EpochStep::Undecided);
  ASSERT_TRUE(save_state(*alice));
  ASSERT_TRUE(save_state(*bob));
  reopen(alice);
  reopen(bob);
  fake.set_slot(400);
  EXPECT_EQ(read_epoch(*alice, conv, summary), EpochStep::Advanced);
  EXPECT_EQ(read_epoch(*bob, conv, bob_summary), EpochStep::Advanced);
  expect_same_epoch(2);
}

TEST_F(Converge, ReplayedPostsAreStoredOnceAndDecideAlike) {
  const auto message = sealed_text(bob, "once");
  post(bob, message, 20);
  post(bob, message, 30);
  const auto update = key_update_post(bob);
  post(bob, update, 100);
  post(bob, update, 105);
  fake.set_slot(400);
  settle();
  expect_same_epoch(2);
  EXPECT_EQ(texts(alice), std::vector<std::string>{"once"});
  EXPECT_EQ(conv_of(*alice).previous->winner_slot, 100u);
  EXPECT_EQ(conv_of(*bob).previous->winner_slot, 100u);
}

TEST_F(Converge, CommitFromARevokedDeviceNeverWins) {
  revoke(bob->wallet(), bob->device_key(), 60);
  post(bob, key_update_post(bob), 60);
  fake.set_slot(400);
  EXPECT_EQ(pass(alice), EpochStep::Quiet);
  EXPECT_EQ(conv_of(*alice).epoch.number, 1u);
  ASSERT_EQ(conv_of(*alice).candidates.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<store::CandStatus::Invalid>(conv_of(*alice).candidates[0].status.value));
  // The conversation goes on.
  post(bob, sealed_text(bob, "still here"), 410);
  fake.set_slot(500);
  EXPECT_EQ(pass(alice), EpochStep::Quiet);
  EXPECT_EQ(texts(alice), std::vector<std::string>{"still here"});
}

TEST_F(Converge, OversizedPointerIsRefusedWithoutFetching) {
  struct Case {
    std::uint16_t chunks;
    std::uint32_t length;
  };
  for (const Case c : {Case{513, 5000}, Case{2, 1048577}}) {
    const auto data = unserved_pointer(bob, c.chunks, c.length, tools::fake_signature(98));
    auto ctx = make_context(*alice);
    auto group = load_group(alice->storage(), conv);
    ASSERT_TRUE(ctx && group);
    const WalletPair wallets{alice->wallet(), bob->wallet()};
    auto status = handle_commit_candidate(*ctx, *group, conv_of(*alice), wallets, 50, data, {}, 400);
    ASSERT_TRUE(status);
    EXPECT_TRUE(std::holds_alternative<store::CandStatus::Invalid>(status->value));
  }
  EXPECT_EQ(fake.view(1).count(tools::LedgerOp::Fetch), 0u);
  EXPECT_EQ(fake.view(2).count(tools::LedgerOp::Fetch), 0u);
}

TEST_F(Converge, UnknownChunksAreNotedOncePerSlotAfterTheLandingWindow) {
  const auto last = tools::fake_signature(99);
  const auto data = unserved_pointer(bob, 2, 5000, last);
  auto ctx = make_context(*alice);
  auto group = load_group(alice->storage(), conv);
  ASSERT_TRUE(ctx && group);
  const WalletPair wallets{alice->wallet(), bob->wallet()};
  using U = std::vector<std::uint64_t>;
  struct Case {
    U given;
    std::uint64_t current;
    U noted;
  };
  const Case cases[] = {
      {{}, 1149, {}},
      {{}, 1150, {1150}},
      {{1150}, 1150, {1150}},
      {{1150}, 1500, {1150, 1500}},
      {{1150, 1500, 1901}, 2500, {1150, 1500, 1901}},  // already stuck: 1901 - 1150 = 751
  };
  for (const auto& c : cases) {
    auto status = handle_commit_candidate(*ctx, *group, conv_of(*alice), wallets, 1000, data, c.given, c.current);
    ASSERT_TRUE(status);
    const auto* u = std::get_if<store::CandStatus::Unresolved>(&status->value);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->unknown, c.noted) << c.current;
  }
  // A chunk a source knows but does not serve yet clears the list.
  fake.view(1).pending.insert(last);
  fake.view(2).pending.insert(last);
  auto status = handle_commit_candidate(*ctx, *group, conv_of(*alice), wallets, 1000, data, U{1150, 1500}, 2000);
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<store::CandStatus::Unresolved>(status->value).unknown, U{});
}

TEST_F(Converge, CommitRemovingThisDeviceClosesTheConversation) {
  auto group = load_group(bob->storage(), conv);
  ASSERT_TRUE(group);
  auto removal = group->commit_remove({0}, setup_rng);
  ASSERT_TRUE(removal);
  post(bob, sealed_frame(bob, core::FrameClass::kCommit, removal->commit), 60);
  fake.set_slot(400);
  EXPECT_EQ(pass(alice), EpochStep::Quiet);
  const auto& c = conv_of(*alice);
  EXPECT_TRUE(c.retired);
  EXPECT_TRUE(c.closed_by_peer);
  EXPECT_TRUE(summary.faults.empty());
  EXPECT_EQ(load_group(alice->storage(), conv).error(), EngineError::not_found("the group's state"));
}

}  // namespace
}  // namespace tessary::engine::testing
