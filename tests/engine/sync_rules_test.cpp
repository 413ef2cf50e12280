// The small decisions of the sync driver, the inbox cursor and the start's choices, as tables.
#include <gtest/gtest.h>

#include "engine/inbox.hpp"
#include "engine/start.hpp"
#include "engine/sync.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace tessary::engine {
namespace {

constexpr std::uint64_t kNow = 10'000'000;

// An ordinary package with ref {1} whose lifetime ends 259200 s after it starts.
store::PackageRec ordinary(std::uint64_t not_before) { return {{1}, false, not_before, not_before + 259200}; }
// A reserve with ref {2} that starts at time zero, so only its end matters to the upkeep rules.
store::PackageRec reserve(std::uint64_t not_after) { return {{2}, true, 0, not_after}; }

TEST(KeyPackageUpkeep, RenewsAtTheBoundaries) {
  struct Case {
    const char* name;
    std::vector<store::PackageRec> held;
    bool ordinary;
    bool reserve;
  };
  // Each row fixes a renewal boundary: an ordinary package is due once its start is at least 90000
  // s (86400 + 3600) behind kNow, so a start one second later is not due, and a start in the
  // future never is; a reserve is due once the longest-lived reserve has 259200 s or less left,
  // including an expired one.
  const Case cases[] = {
      {"nothing held", {}, true, true},
      {"only a reserve: ordinary age counts from time zero", {reserve(kNow + 2592000)}, true, false},
      {"ordinary exactly a day old", {ordinary(kNow - 86400 - 3600), reserve(kNow + 2592000)}, true, false},
      {"ordinary a second younger", {ordinary(kNow - 86400 - 3600 + 1), reserve(kNow + 2592000)}, false, false},
      {"ordinary from the future", {ordinary(kNow + 5000), reserve(kNow + 2592000)}, false, false},
      {"reserve with exactly 259200 s left", {ordinary(kNow), reserve(kNow + 259200)}, false, true},
      {"reserve with 259201 s left", {ordinary(kNow), reserve(kNow + 259201)}, false, false},
      {"the reserve with most life counts", {ordinary(kNow), reserve(kNow + 10), reserve(kNow + 300000)}, false, false},
      {"expired reserve", {ordinary(kNow), reserve(kNow - 1)}, false, true},
  };
  for (const auto& c : cases) {
    const auto needs = key_package_needs(c.held, kNow);
    EXPECT_EQ(needs.ordinary, c.ordinary) << c.name;
    EXPECT_EQ(needs.reserve, c.reserve) << c.name;
  }
}

// Every byte of the signature is set to sig, so checking byte 0 is enough to tell listings apart.
chain::TagSignature listed(std::uint64_t slot, std::uint8_t sig) {
  chain::TagSignature t;
  t.slot = slot;
  t.signature.fill(sig);
  return t;
}

TEST(InboxCursor, KeepsOnlyWhatLiesAfterIt) {
  // Listings come newest slot first; the three slot-7 entries differ only by signature, so the
  // cursor's position within the slot decides the cut.
  const std::vector<chain::TagSignature> entries{listed(9, 5), listed(7, 9), listed(7, 3), listed(7, 1), listed(2, 8)};
  store::Pos at7{7, {}, kWholeTransaction};
  at7.signature.fill(3);
  // Same transaction as at7, but the cursor names instruction 2 rather than kWholeTransaction.
  store::Pos at7_instruction = at7;
  at7_instruction.instruction = 2;
  struct Case {
    const char* name;
    std::optional<store::Pos> cursor;
    std::vector<std::uint64_t> kept_slots;
    std::vector<std::uint8_t> kept_sigs;
  };
  // With a whole-transaction cursor at slot 7, signature 3, only entries listed before it survive;
  // a cursor inside that transaction also keeps the transaction itself.
  const Case cases[] = {
      {"no cursor", std::nullopt, {9, 7, 7, 7, 2}, {5, 9, 3, 1, 8}},
      {"a whole transaction", at7, {9, 7}, {5, 9}},
      {"one instruction of it: the transaction is read again", at7_instruction, {9, 7, 7}, {5, 9, 3}},
  };
  for (const auto& c : cases) {
    const auto kept = listings_after_cursor(entries, c.cursor);
    ASSERT_EQ(kept.size(), c.kept_slots.size()) << c.name;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].slot, c.kept_slots[i]) << c.name;
      EXPECT_EQ(kept[i].signature[0], c.kept_sigs[i]) << c.name;
    }
  }
}

TEST(StartChoices, ReplacesTheNewestEightRetiredOfThatDevice) {
  const auto peer = store::Bytes32{1};
  const auto device = store::Bytes32{2};
  std::vector<store::ConvRec> conversations;
  // Nine retired conversations, ids 0 to 8, with epoch numbers 10 to 18, all with the same peer
  // and device.
  for (std::uint8_t i = 0; i < 9; ++i) {
    store::ConvRec c;
    c.id = {i};
    c.peer = peer;
    c.retired = true;
    c.peer_device = device;
    c.epoch.number = i + 10u;
    conversations.push_back(c);
  }
  // None of these counts: another device, closed by the peer, not retired, an id too long.
  auto other_device = conversations[0];
  other_device.id = {50};
  other_device.peer_device = store::Bytes32{3};
  auto closed = conversations[0];
  closed.id = {51};
  closed.closed_by_peer = true;
  auto live = conversations[0];
  live.id = {52};
  live.retired = false;
  auto long_id = conversations[0];
  // A 33-byte id is the "too long" case and must be left out.
  long_id.id = Bytes(33, 7);
  conversations.insert(conversations.end(), {other_device, closed, live, long_id});

  const auto replaced = replaced_conversations(conversations, peer, device);
  ASSERT_EQ(replaced.size(), kReplacesKept);
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    // Results run from the newest epoch down: i = 0 expects id {8} with epoch 18, and the last
    // expects id {1} with epoch 11, so id 0 with epoch 10 is the one dropped.
    const auto n = static_cast<std::uint8_t>(8 - i);
    EXPECT_EQ(replaced[i], (std::pair<Bytes, std::uint64_t>{{n}, n + 10u})) << i;
  }
}

TEST(StartChoices, OrdinaryBeforeReserveThenTheLaterStart) {
  // Each preference pairs an ordinary flag with a start; preferred(a, b) says a wins over b.
  const KeyPackagePreference older{true, 100}, newer{true, 200}, reserve_newest{false, 900};
  EXPECT_TRUE(preferred(newer, older));
  EXPECT_FALSE(preferred(older, newer));
  EXPECT_FALSE(preferred(older, older));  // a tie keeps the first met
  // An ordinary package beats a reserve even when the reserve starts much later.
  EXPECT_TRUE(preferred(older, reserve_newest));
  EXPECT_FALSE(preferred(reserve_newest, older));

  mls::KeyPackage kp;
  // A span of 262800 s (259200 + 3600) still counts as ordinary; one more second makes it a
  // reserve.
  kp.leaf_node.lifetime = {1000, 1000 + 262800};
  EXPECT_TRUE(key_package_preference(kp).ordinary);
  kp.leaf_node.lifetime = {1000, 1000 + 262801};
  EXPECT_FALSE(key_package_preference(kp).ordinary);
}

TEST(SyncRules, ReadFloorIsTheLowestOpenCandidate) {
  store::ConvRec c;
  c.epoch.read_through = 500;
  EXPECT_EQ(epoch_read_floor(c), 500u);
  // An Invalid candidate below read_through does not lower the floor.
  c.candidates.push_back({{300, {}, 0}, {store::CandStatus::Invalid{}}});
  EXPECT_EQ(epoch_read_floor(c), 500u);
  c.candidates.push_back({{400, {}, 0}, {store::CandStatus::Unresolved{}}});
  c.candidates.push_back({{450, {}, 0}, {store::CandStatus::Own{}}});
  // The Unresolved candidate at 400 is the lowest counted position, so it becomes the floor
  // instead of read_through.
  EXPECT_EQ(epoch_read_floor(c), 400u);
}

}  // namespace
}  // namespace tessary::engine

namespace tessary::engine {
namespace {

// A transaction is passed over only when both sources refuse its own bytes; a node's trouble at
// either source keeps it waiting.
class CondemnedTransaction : public testing::EngineTest {};

TEST_F(CondemnedTransaction, OnlyWhenBothSourcesRefuseItsBytes) {
  using chain::LedgerError;
  const auto bad_bytes = LedgerError::malformed("transaction: a length runs past the end");
  const auto bad_signature = LedgerError::malformed("the first signature does not verify under the fee payer");
  // Reported as malformed, yet this is about the node's reply rather than the transaction's bytes,
  // so it must not condemn.
  const auto node_trouble = LedgerError::malformed("transaction has no meta");
  const auto down = LedgerError::unavailable("connection failed");
  struct Case {
    const char* name;
    LedgerError one;
    LedgerError two;
    bool condemned;
  };
  const Case cases[] = {
      {"both refuse its bytes", bad_bytes, bad_signature, true},
      {"source two is down", bad_bytes, down, false},
      {"source one is down", down, bad_bytes, false},
      {"a reply the node got wrong", node_trouble, node_trouble, false},
  };
  auto context = make_context(engine());
  ASSERT_TRUE(context);
  const store::Bytes32 tag{9};
  const chain::Signature signature{7};
  for (const auto& c : cases) {
    // Each source's Fetch is made to fail with its own error for this case.
    fake.view(1).failures[tools::LedgerOp::Fetch] = c.one;
    fake.view(2).failures[tools::LedgerOp::Fetch] = c.two;
    // The second source's error stands in as the merged failure handed to the check.
    EXPECT_EQ(condemned_transaction(*context, tag, signature, EngineError(c.two)), c.condemned) << c.name;
  }
  // The merged failure decides first: one that is not about the bytes asks nothing more.
  const auto calls = fake.view(1).count(tools::LedgerOp::Fetch);
  EXPECT_FALSE(condemned_transaction(*context, tag, signature, EngineError::disagree("one transaction reported two ways")));
  // No further Fetch reached source one, so the disagreement was decided without asking it.
  EXPECT_EQ(fake.view(1).count(tools::LedgerOp::Fetch), calls);
}

}  // namespace
}  // namespace tessary::engine
