/*
 * Checks choose_winning_commit, which picks one commit from several reported posts, and the
 * landing-window helpers. The previous committer named in the context gets 25 added to its slot
 * and loses ties, as the expected values show. Slots below the context's floor count as the floor.
 * Ties fall to the smaller signature, then the smaller instruction index. Posts whose raw slot is
 * past the bound are left out before duplicates are compared, and a repeated signature must agree
 * in slot and sender or the inputs are refused.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/ordering.hpp"

namespace tessary::core {
namespace {

// kMax drives the overflow cases: adding the handicap or the landing window to a slot near it must
// fail instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

ByteArray<32> wallet(std::uint8_t v) {
  ByteArray<32> w;
  w.fill(v);
  return w;
}

// Builds a post whose signature bytes all equal sig; without a sender, in.sender stays unset and
// the sender is unknown.
OrderingInput input(std::uint8_t sig, std::uint64_t slot, std::optional<std::uint8_t> sender, std::uint16_t ix = 0) {
  OrderingInput in;
  in.signature.fill(sig);
  in.slot = slot;
  in.instruction = ix;
  if (sender) in.sender = wallet(*sender);
  return in;
}

TEST(CommitOrdering, Winners) {
  // The context has floor 0 and wallet 0xa as the previous committer.
  const OrderingContext prev_a{0, wallet(0xa)};
  struct Case {
    const char* name;
    OrderingContext context;
    std::vector<OrderingInput> inputs;
    std::uint64_t bound;
    std::optional<std::size_t> winner;
    // The expected winner details are the effective slot, the sender wallet, a mark of 1 when the
    // handicap raised the slot, and a flag that is true once the effective slot is past the bound.
    std::optional<KnownWinner> known;
  };
  // Trace of the first two cases: a at slot 10 becomes 35, so b at 12 wins, but b at 40 is behind
  // a's 35 and loses.
  const std::vector<Case> cases = {
      {"handicap moves the previous committer behind",
       prev_a,
       {input(1, 10, 0xa), input(2, 12, 0xb)},
       1000,
       1,
       KnownWinner{12, wallet(0xb), 0, false}},
      {"the handicapped candidate can still win when far enough ahead",
       prev_a,
       {input(1, 10, 0xa), input(2, 40, 0xb)},
       1000,
       0,
       KnownWinner{35, wallet(0xa), 1, false}},
      // The previous committer's signature is the smaller, so only the mark keeps it behind.
      {"at an equal effective slot the handicapped candidate loses",
       prev_a,
       {input(1, 10, 0xa), input(2, 35, 0xb)},
       1000,
       1,
       KnownWinner{35, wallet(0xb), 0, false}},
      {"same tie reversed, handicapped second",
       prev_a,
       {input(2, 35, 0xb), input(1, 10, 0xa)},
       1000,
       0,
       KnownWinner{35, wallet(0xb), 0, false}},
      {"signature breaks a tie, input order does not matter",
       {},
       {input(9, 5, 0xb), input(3, 5, 0xc)},
       1000,
       1,
       KnownWinner{5, wallet(0xc), 0, false}},
      {"same tie reversed", {}, {input(3, 5, 0xc), input(9, 5, 0xb)}, 1000, 0, KnownWinner{5, wallet(0xc), 0, false}},
      {"instruction index breaks a signature tie",
       {},
       {input(3, 5, 0xc, 2), input(3, 5, 0xc, 1)},
       1000,
       1,
       KnownWinner{5, wallet(0xc), 0, false}},
      {"below the floor counts as at the floor",
       {100, std::nullopt},
       {input(7, 3, 0xb), input(1, 100, 0xc)},
       1000,
       1,
       KnownWinner{100, wallet(0xc), 0, false}},
      {"unknown sender wins without details", {}, {input(1, 5, std::nullopt)}, 1000, 0, std::nullopt},
      {"consistent duplicate is dropped", {}, {input(4, 5, 0xb), input(4, 5, 0xb)}, 1000, 0,
       KnownWinner{5, wallet(0xb), 0, false}},
      {"everything past the bound", {}, {input(1, 11, 0xb), input(2, 12, 0xc)}, 10, std::nullopt, std::nullopt},
      {"handicap pushes the winner past the bound",
       {0, wallet(0xa)},
       {input(1, 90, 0xa)},
       100,
       0,
       KnownWinner{115, wallet(0xa), 1, true}},
  };
  for (const auto& c : cases) {
    // Each call must succeed; the inner optional is empty when no post lies within the bound.
    auto got = choose_winning_commit(c.context, c.inputs, c.bound);
    ASSERT_TRUE(got) << c.name;
    if (!c.winner) {
      EXPECT_FALSE(got->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ((*got)->index, *c.winner) << c.name;
    // A winner with an unknown sender has an empty known part.
    EXPECT_EQ((*got)->known, c.known) << c.name;
  }
}

TEST(CommitOrdering, Refusals) {
  // One post reported twice must agree in slot and sender, all 32 bytes of it.
  const std::vector<std::vector<OrderingInput>> conflicts = {
      {input(4, 5, 0xb), input(4, 6, 0xb)},
      {input(4, 5, 0xb), input(4, 5, std::nullopt)},
      {input(4, 5, 0xb), input(4, 5, 0xc)},
  };
  // The same signature means the same post, so a second report that differs in slot, or in any
  // sender byte, is a Conflict.
  for (const auto& pair : conflicts)
    EXPECT_EQ(to_string(choose_winning_commit({}, pair, 1000).error()), "ordering inputs rejected: Conflict");
  // A duplicate past the bound is never looked at.
  const std::vector<OrderingInput> late = {input(4, 5, 0xb), input(4, 50, 0xb)};
  // The second report is at slot 50, past the bound of 10, so it is dropped before the duplicate
  // check and no conflict is raised.
  EXPECT_TRUE(choose_winning_commit({}, late, 10));

  const std::vector<OrderingInput> top = {input(1, kMax - 10, 0xa)};
  // kMax - 10 plus the 25-slot handicap exceeds kMax, so the call fails on overflow.
  EXPECT_EQ(to_string(choose_winning_commit({0, wallet(0xa)}, top, kMax).error()), "slot number overflow");
}

TEST(CommitOrdering, LandingWindow) {
  // landing_deadline adds 150: kMax - 151 gives kMax - 1, kMax - 150 reaches kMax exactly, and one
  // slot later overflows.
  EXPECT_EQ(*landing_deadline(kMax - 151), kMax - 1);
  EXPECT_EQ(*landing_deadline(kMax - 150), kMax);
  EXPECT_EQ(to_string(landing_deadline(kMax - 149).error()), "slot number overflow");
  // With 100 as the second argument and the flag false, the window runs through 250 inclusive;
  // with the flag true only 100 itself is inside.
  EXPECT_TRUE(*within_landing_window(250, 100, false));
  EXPECT_FALSE(*within_landing_window(251, 100, false));
  EXPECT_TRUE(*within_landing_window(100, 100, true));
  EXPECT_FALSE(*within_landing_window(101, 100, true));
  // The window end would be kMax + 150, so the call returns an error rather than false.
  EXPECT_FALSE(within_landing_window(0, kMax, false));
}

}  // namespace
}  // namespace tessary::core
