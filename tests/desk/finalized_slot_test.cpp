// The finalized slot that the views compare with: the lower source, its 2-second cache, and what
// stands in when a source cannot be read.
#include <variant>

#include "tests/desk/engine_state_fixture.hpp"

namespace tessary::desk {
namespace {

using testing::EngineDeskState;
using tools::LedgerOp;

// One source's script: the slot to report, or no value to make the CurrentSlot read fail.
struct SlotSource {
  std::optional<std::uint64_t> slot;  // none: the read fails
};

// The call counts and failures are cleared before the view is set, so each case counts its reads
// from zero and an earlier failure does not carry over.
void script_source(tools::ViewScript& view, const SlotSource& s) {
  view.calls = {};
  view.failures.clear();
  if (s.slot) view.slot = *s.slot;
  else view.failures[LedgerOp::CurrentSlot] = chain::LedgerError::unavailable("connection failed");
}

TEST(FinalizedSlot, LowerSourceCacheAndStandIns) {
  using Answer = std::variant<std::uint64_t, std::string>;
  // primed means slots 1000 and 998 were read at the current fake time, which leaves 998 in the
  // cache and as the last slot. after_ms then moves the clock forward. reads_one and reads_two
  // count only the reads made by the call under test, because script_source clears the counts from
  // priming.
  struct Case {
    std::string name;
    bool primed;  // a read of 1000 and 998 at time 0 came first
    int after_ms;
    bool profile_open;
    SlotSource one;
    SlotSource two;
    Answer want;
    std::uint64_t reads_one;
    std::uint64_t reads_two;
  };
  const std::string no_profile(kNoProfile);
  // For example, after priming at 998, a call 1999 ms later answers 998 from the cache with no
  // reads. At 2000 ms both sources are read, and 5000 against 4000 gives 4000. A failed read falls
  // back to the last slot, or to 0 if no slot was read yet, and a failure of source one stops
  // before source two is read.
  const std::vector<Case> cases = {
      {"the lower of the two", false, 0, true, {1000}, {998}, 998u, 1, 1},
      {"the lower also when it is source one", false, 0, true, {997}, {1000}, 997u, 1, 1},
      {"within 2 s the cache answers", true, 1999, true, {5000}, {5000}, 998u, 0, 0},
      {"at 2 s both sources are read again", true, 2000, true, {5000}, {4000}, 4000u, 1, 1},
      {"a fresh cache answers before the profile is asked", true, 1999, false, {5000}, {5000}, 998u, 0, 0},
      {"a stale cache without a profile", true, 2000, false, {5000}, {5000}, no_profile, 0, 0},
      {"source one fails: the last slot, source two not asked", true, 2000, true, {}, {5000}, 998u, 1, 0},
      {"source two fails: the last slot", true, 2000, true, {5000}, {}, 998u, 1, 1},
      {"nothing read yet and source one fails", false, 0, true, {}, {5000}, 0u, 1, 0},
      {"nothing read yet and source two fails", false, 0, true, {5000}, {}, 0u, 1, 1},
  };
  EngineDeskState s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache and the last slot are emptied for each case, so only priming decides what is held.
    s.state.finalized_cache.reset();
    s.state.last_finalized.reset();
    if (c.primed) {
      script_source(s.chain.view(1), {1000});
      script_source(s.chain.view(2), {998});
      ASSERT_EQ(finalized_slot(s.state), 998u);
    }
    // The fake clock is never reset between cases; priming reads at the current time, so only the
    // time added after priming counts.
    s.clock.advance(std::chrono::milliseconds(c.after_ms));
    script_source(s.chain.view(1), c.one);
    script_source(s.chain.view(2), c.two);
    std::optional<engine::Engine> held;
    // Taking the engine out of the state makes the profile look closed. It is put back right after
    // the call, so later cases have it again.
    if (!c.profile_open) held.swap(s.state.profile_engine);

    const auto got = finalized_slot(s.state);
    if (held) held.swap(s.state.profile_engine);
    if (const auto* slot = std::get_if<std::uint64_t>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *slot);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::get<std::string>(c.want));
    }
    EXPECT_EQ(s.chain.view(1).count(LedgerOp::CurrentSlot), c.reads_one);
    EXPECT_EQ(s.chain.view(2).count(LedgerOp::CurrentSlot), c.reads_two);
  }
}

TEST(FinalizedSlot, ASyncEmptiesTheCache) {
  EngineDeskState s;
  // The fixture sets the slot to 100 before the engine is made.
  ASSERT_EQ(finalized_slot(s.state), 100u);
  s.chain.view(1).slot = 150;
  s.chain.view(2).slot = 150;
  // desk_sync must empty the cache, because the cached 100 would still be fresh at this time.
  ASSERT_TRUE(desk_sync(s.state).has_value());
  // No time has passed, so only the emptied cache explains a fresh read.
  EXPECT_EQ(finalized_slot(s.state), 150u);
}

}  // namespace
}  // namespace tessary::desk
