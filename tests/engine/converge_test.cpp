// Both devices read the same posts and must decide alike: competing key updates, a restart in an
// undecided epoch, and a hostile peer's replays, revoked device, oversized pointer and removal.
#include <algorithm>

#include <gtest/gtest.h>

#include "chain/file_ledger.hpp"
#include "chain/identity_directory.hpp"
#include "chain/services.hpp"
#include "core/pointer.hpp"
#include "engine/candidates.hpp"
#include "engine/outbox.hpp"
#include "engine/requests.hpp"
#include "engine/sending.hpp"
#include "tests/engine/epoch_fixture.hpp"

namespace tessary::engine::testing {
namespace {

// Adds Bob's own summary to the epoch fixture, so that faults on each side can be checked
// separately.
class Converge : public EpochTest {
 protected:
  // Passes on both sides until neither moves.
  void settle(int passes = 4) {
    // Each pass reads Alice first and then Bob, so that posts one side makes while deciding are
    // seen by the other within the same round.
    for (int i = 0; i < passes; ++i) {
      ASSERT_TRUE(read_epoch(*alice, conv, summary));
      ASSERT_TRUE(read_epoch(*bob, conv, bob_summary));
    }
  }
  // The two sides agree only if the number, tag, wire key, start slot and previous committer all
  // match.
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

// Both key updates land at slot 100, so exactly one wins epoch 2 on both sides. Alice's text at
// 120 was sealed in epoch 1 after her update and must still be delivered.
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
  // Each side receives the other's texts once, in posting order, across the epoch change.
  EXPECT_EQ(texts(bob), (std::vector<std::string>{"alice before", "alice late in epoch 1"}));
  EXPECT_EQ(texts(alice), (std::vector<std::string>{"bob before", "bob in epoch 2"}));
  EXPECT_TRUE(summary.faults.empty());
  EXPECT_TRUE(bob_summary.faults.empty());
}

// At slot 150 neither side can decide yet. Each saves, reopens and reads again at 400, and both
// must reach the same epoch 2 from the saved undecided state.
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

// The same message and the same commit are each posted twice. Alice stores the text once, and both
// sides record the first posting, slot 100, as the winner's slot.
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

// Bob's device is revoked at slot 60 and his update is posted at that same slot, so it is kept as
// the only candidate, marked Invalid, and the epoch stays at 1.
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

// 512 chunks and 1048576 bytes are the largest accepted. One chunk more, or one byte more, makes
// the candidate Invalid before any fetch, while the case at the limits fetches and stays
// Unresolved.
TEST_F(Converge, OversizedPointerIsRefusedWithoutFetching) {
  struct Case {
    std::uint16_t chunks;
    std::uint32_t length;
    bool fetched;
  };
  // At the limits the blob is asked for; its chunks are not served, so it waits.
  for (const Case c : {Case{513, 5000, false}, Case{2, 1048577, false}, Case{512, 1048576, true}}) {
    SCOPED_TRACE(c.chunks);
    const auto data = unserved_pointer(bob, c.chunks, c.length, tools::fake_signature(98));
    auto ctx = make_context(*alice);
    auto group = load_group(alice->storage(), conv);
    ASSERT_TRUE(ctx && group);
    const WalletPair wallets{alice->wallet(), bob->wallet()};
    // Fetches are summed over both sources before the call, so any new fetch from either source
    // counts.
    const auto fetches = fake.view(1).count(tools::LedgerOp::Fetch) + fake.view(2).count(tools::LedgerOp::Fetch);
    auto status = handle_commit_candidate(*ctx, *group, conv_of(*alice), wallets, 50, data, {}, 400);
    ASSERT_TRUE(status);
    EXPECT_EQ(std::holds_alternative<store::CandStatus::Unresolved>(status->value), c.fetched);
    EXPECT_EQ(std::holds_alternative<store::CandStatus::Invalid>(status->value), !c.fetched);
    EXPECT_EQ(fake.view(1).count(tools::LedgerOp::Fetch) + fake.view(2).count(tools::LedgerOp::Fetch) > fetches,
              c.fetched);
  }
}

// The candidate sits at slot 1000. No chunk is noted before slot 1150, and from then on each pass
// notes its current slot once, with a repeat of 1150 adding nothing. Noting continues while the
// span from the first note is 749 slots and has stopped once it is 751.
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
      {{1150, 1500, 1899}, 2500, {1150, 1500, 1899, 2500}},  // 1899 - 1150 = 749: not stuck yet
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

// Bob's commit at slot 60 removes Alice. Her pass marks the conversation retired and closed by the
// peer, deletes the group state without a fault, and keeps the text read at slot 50.
TEST_F(Converge, CommitRemovingThisDeviceClosesTheConversation) {
  post(bob, sealed_text(bob, "before the removal"), 50);
  bob_removes_alice_at(60);
  EXPECT_EQ(pass(alice), EpochStep::Quiet);
  const auto& c = conv_of(*alice);
  EXPECT_TRUE(c.retired);
  EXPECT_TRUE(c.closed_by_peer);
  EXPECT_TRUE(summary.faults.empty());
  EXPECT_EQ(load_group(alice->storage(), conv).error(), EngineError::not_found("the group's state"));
  // What was read before the removal stays.
  EXPECT_EQ(texts(alice), std::vector<std::string>{"before the removal"});
}

// The same two devices on one file ledger with its own post room: a key update does not fit one post
// and leaves through the outbox as chunks and a pointer.
class ConvergeOnFile : public ::testing::Test {
 protected:
  // Both devices are entered in the identity directory with the value 1 before the conversation is
  // made at the clock's wall time in seconds. Ten slots then pass before any test posts.
  ConvergeOnFile() {
    auto ids = chain::open_identity_directory(dir.path());
    EXPECT_TRUE(ids);
    alice.engine.emplace(open(alice, true));
    bob.engine.emplace(open(bob, true));
    for (Device* d : {&alice, &bob}) EXPECT_TRUE(chain::file_add_device(*ids, d->wallet, (*d)->device_key(), 1));
    conv = make_conversation(*alice, *bob, static_cast<std::uint64_t>(clock.wall_millis() / 1000), setup_rng);
    pass_slots(10);
  }

  // Each call opens a new handle on the same ledger folder, so both of an engine's sources and
  // both devices see one ledger.
  chain::LedgerHandle ledger() {
    auto l = chain::open_file_ledger(dir.path() / "ledger", filled(0x11), clock);
    EXPECT_TRUE(l);
    return chain::LedgerHandle(std::move(*l));
  }
  // `create` makes a new profile; otherwise the saved profile in the device's folder is opened.
  Engine open(Device& d, bool create) {
    const chain::IdentitySource ids(chain::IdentityDirectory{dir.path()});
    auto e = create ? d.create(ledger(), ledger(), ids) : d.open(ledger(), ledger(), ids);
    if (!e) ADD_FAILURE() << to_string(e.error());
    return std::move(*e);
  }
  void reopen(Device& d) {
    d.engine.reset();
    d.engine.emplace(open(d, false));
  }
  void pass_slots(std::uint64_t n) {
    // Time moves only through the fake clock, kSlotMillis per slot.
    clock.advance(std::chrono::milliseconds(static_cast<std::int64_t>(n * chain::kSlotMillis)));
  }
  std::uint64_t slot() { return *chain::current_slot(ledger()); }
  store::ConvRec& conv_of(Device& d) { return *find_conversation(d->records(), conv); }

  void send(Device& d, const std::string& text) {
    auto row = send_text(*d, conv, text);
    ASSERT_TRUE(row) << to_string(row.error());
    // A text fits one post, so it must already have a ledger position when send_text returns.
    ASSERT_TRUE(row->pos);
  }
  // The key update leaves as more than one post and the outbox empties.
  void key_update(Device& d) {
    ASSERT_TRUE(commit_key_update(*d, conv));
    const auto queued = d->records().outbox.size();
    ASSERT_GE(queued, 3u) << "chunks and a pointer";
    ASSERT_TRUE(save_state(*d));
    FaultList faults;
    auto posted = confirm_own_posts(*d, faults);
    ASSERT_TRUE(posted) << to_string(posted.error());
    EXPECT_TRUE(faults.empty());
    EXPECT_EQ(*posted, queued);
  }
  // Faults and errors fail the test, but the returned Partial lets the test go on running.
  EpochStep pass(Device& d) {
    SyncSummary summary;
    auto step = read_epoch(*d, conv, summary);
    if (!step) ADD_FAILURE() << to_string(step.error());
    for (const auto& f : summary.faults) ADD_FAILURE() << to_string(f.error);
    return step.value_or(EpochStep::Partial);
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      pass(alice);
      pass(bob);
    }
  }
  void expect_same_epoch(std::uint64_t number) {
    const auto& a = conv_of(alice).epoch;
    const auto& b = conv_of(bob).epoch;
    EXPECT_EQ(a.number, number);
    EXPECT_EQ(b.number, number);
    EXPECT_EQ(a.tag, b.tag);
    EXPECT_EQ(a.wire, b.wire);
    EXPECT_EQ(a.start_slot, b.start_slot);
    EXPECT_EQ(a.previous_committer, b.previous_committer);
  }
  // What a device received in the conversation, in the order it was stored.
  std::vector<std::string> received(Device& d) {
    std::vector<std::string> out;
    for (const auto& m : d->records().messages) {
      // Only incoming messages of this conversation are kept, so a side's own sends are left out.
      if (m.conv == conv && !m.outgoing) out.push_back(m.text);
    }
    return out;
  }

  test_support::TempDir dir{"tessary-converge-file"};
  tools::FakeClock clock;
  Device alice{dir.path() / "alice", filled(0xA1), 0xA1, clock};
  Device bob{dir.path() / "bob", filled(0xB2), 0xB2, clock};
  HashRng setup_rng{0x5E};
  Bytes conv;
};

// Both sides update after their first texts, and after 200 slots they agree on epoch 2. The winner
// is read from Alice's record of the previous committer. The loser needs an update, and its own
// pending commit has been cleared rather than merged.
TEST_F(ConvergeOnFile, KeyUpdatesFromBothSidesConvergeAndARestartWhileUndecidedPicksTheSameWinner) {
  send(alice, "a1");
  send(bob, "b1");
  key_update(alice);
  key_update(bob);
  send(alice, "a2 after her update");
  pass_slots(200);
  settle();
  expect_same_epoch(2);
  Device& winner = conv_of(alice).epoch.previous_committer == alice.wallet ? alice : bob;
  Device& loser = &winner == &alice ? bob : alice;
  EXPECT_EQ(conv_of(winner).epoch.previous_committer, winner.wallet);
  EXPECT_FALSE(conv_of(winner).needs_update);
  EXPECT_TRUE(conv_of(loser).needs_update);
  EXPECT_FALSE(load_group(loser->storage(), conv)->pending_commit());

  send(bob, "b2 in epoch 2");
  pass_slots(200);
  settle();
  EXPECT_EQ(received(bob), (std::vector<std::string>{"a1", "a2 after her update"}));
  EXPECT_EQ(received(alice), (std::vector<std::string>{"b1", "b2 in epoch 2"}));

  // The winner of epoch 2 commits again; its commit counts 25 slots late, so a pass soon after
  // cannot decide it. Both sides stop there and start again from their saves.
  key_update(winner);
  pass_slots(5);
  EXPECT_EQ(pass(alice), EpochStep::Undecided);
  EXPECT_EQ(pass(bob), EpochStep::Undecided);
  ASSERT_TRUE(save_state(*alice));
  ASSERT_TRUE(save_state(*bob));
  reopen(alice);
  reopen(bob);
  // The loser's commit, ten slots later, still counts first.
  pass_slots(5);
  // The loser commits five slots after the reopen. It wins epoch 3, and the former winner now
  // needs an update with no pending commit left.
  key_update(loser);
  pass_slots(200);
  settle();
  expect_same_epoch(3);
  EXPECT_EQ(conv_of(alice).epoch.previous_committer, loser.wallet);
  EXPECT_TRUE(conv_of(winner).needs_update);
  EXPECT_FALSE(load_group(winner->storage(), conv)->pending_commit());
}

}  // namespace
}  // namespace tessary::engine::testing
