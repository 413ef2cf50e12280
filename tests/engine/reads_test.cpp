/*
 * Checks how the engine's read helpers combine the two ledger sources that `fake` serves as view 1
 * and view 2. Block times and fetched data must agree; a failure of source one ends a read before
 * source two is asked; listings and inbox pages are merged and cut where both sources are
 * complete; a fetch goes to source two only when source one cannot answer. Each test shapes the
 * two views (page limits, hidden or pending signatures, scripted failures, block times) and then
 * calls the helpers through one context built on first use.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/reads.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tools/filled.hpp"

namespace tessary::engine {
namespace {

using tools::filled;

using chain::FetchResult;
using testing::EngineTest;
using tools::LedgerOp;

class ReadsTest : public EngineTest {
 protected:
  // Built once and kept in ctx_, so every read of a test, including each loop iteration, goes
  // through the same context while the views change between calls.
  OperationContext& ctx() {
    if (!ctx_) {
      auto c = make_context(engine());
      EXPECT_TRUE(c);
      ctx_.emplace(std::move(*c));
    }
    return *ctx_;
  }
  std::optional<OperationContext> ctx_;
};

// Slot 7's time is set on both views per case: equal values give that time, differing values an
// error, and a value missing or negative on either side gives no time rather than an error; zero
// is a real time.
TEST_F(ReadsTest, BlockTimesCountOnlyWhenBothSourcesAgree) {
  fake.set_slot(50);
  struct Case {
    const char* name;
    std::optional<std::int64_t> one, two;
    Result<std::optional<std::uint64_t>, EngineError> want;
  };
  const Case cases[] = {
      {"equal", 1000, 1000, std::optional<std::uint64_t>(1000)},
      {"unequal", 1000, 1001, unexpected(EngineError::disagree("two block times for one slot"))},
      {"one-sided", 1000, std::nullopt, std::optional<std::uint64_t>()},
      {"other side", std::nullopt, 1000, std::optional<std::uint64_t>()},
      {"negative", -5, -5, std::optional<std::uint64_t>()},
      {"zero", 0, 0, std::optional<std::uint64_t>(0)},
  };
  for (const auto& c : cases) {
    fake.view(1).block_times[7] = c.one;
    fake.view(2).block_times[7] = c.two;
    EXPECT_EQ(block_time_of_slot(ctx(), 7), c.want) << c.name;
  }
}

TEST_F(ReadsTest, AFailureOfSourceOneLeavesSourceTwoUnasked) {
  const auto tag = filled(1);
  fake.view(1).failures[LedgerOp::BlockTime] = chain::LedgerError::unavailable("down");
  fake.view(1).failures[LedgerOp::ListPosts] = chain::LedgerError::unavailable("down");
  fake.view(1).failures[LedgerOp::ListSignatures] = chain::LedgerError::unavailable("down");
  EXPECT_EQ(block_time_of_slot(ctx(), 1).error(), EngineError(chain::LedgerError::unavailable("down")));
  EXPECT_FALSE(list_tag_posts(ctx(), tag, std::nullopt));
  EXPECT_FALSE(inbox_transactions(ctx(), tag, 10, kNoHorizon));
  // All three reads fail with source one's own error, and source two records no call at all.
  EXPECT_EQ(fake.view(2).total_calls(), 0u);

  fake.view(1).failures.clear();
  fake.view(2).failures[LedgerOp::ListPosts] = chain::LedgerError::malformed("bad");
  EXPECT_EQ(list_tag_posts(ctx(), tag, std::nullopt).error(), EngineError(chain::LedgerError::malformed("bad")));
}

TEST_F(ReadsTest, ListingsAreCutWhereBothSourcesAreComplete) {
  const auto tag = filled(2);
  for (std::uint64_t slot = 10; slot <= 120; slot += 10) fake.add_post(tag, {static_cast<std::uint8_t>(slot)}, slot);
  // Source one stops early after slot 90; source two lists everything.
  fake.view(1).page_limit = 9;
  auto listing = list_tag_posts(ctx(), tag, std::nullopt);
  ASSERT_TRUE(listing) << to_string(listing.error());
  // Source one's 9 posts end at slot 90, so slot 90 is the last slot both sources have covered;
  // the listing keeps those 9 posts and takes source one's cursor.
  EXPECT_EQ(listing->complete_through, 90u);
  ASSERT_EQ(listing->posts.size(), 9u);
  EXPECT_EQ(listing->posts.back().pos.slot, 90u);
  ASSERT_TRUE(listing->cursor);
  EXPECT_EQ(listing->cursor->slot, 90u) << "the lesser cursor";

  // Both stop early: the lower of the two stops.
  fake.view(2).page_limit = 11;
  listing = list_tag_posts(ctx(), tag, std::nullopt);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->complete_through, 90u);
  fake.view(1).page_limit.reset();
  listing = list_tag_posts(ctx(), tag, std::nullopt);
  ASSERT_TRUE(listing);
  // Source two's limit of 11 posts ends at slot 110, which becomes the cut once source one lists
  // everything.
  EXPECT_EQ(listing->complete_through, 110u);
  EXPECT_EQ(listing->posts.size(), 11u);

  fake.view(2).page_limit.reset();
  listing = list_tag_posts(ctx(), tag, std::nullopt);
  ASSERT_TRUE(listing);
  // With no limit on either side the listing is complete to the end, shown as UINT64_MAX.
  EXPECT_EQ(listing->complete_through, UINT64_MAX);
  EXPECT_EQ(listing->posts.size(), 12u);
}

TEST_F(ReadsTest, ListingsMergeBothSourcesAndRefuseATransactionReportedTwoWays) {
  const auto tag = filled(3);
  // Slot 5: signature 0x30 at two instructions; slot 6: a post that only source two serves.
  fake.add({{{tag}, {1}}, {{tag}, {2}}}, 5, tools::fake_signature(0x30));
  const auto alone = fake.add_post(tag, {3}, 6, tools::fake_signature(0x10)).signature;
  const auto early = fake.add_post(tag, {4}, 4, tools::fake_signature(0x90)).signature;
  fake.view(1).hidden.insert(alone);

  auto listing = list_tag_posts(ctx(), tag, std::nullopt);
  ASSERT_TRUE(listing);
  // The order is by slot and then instruction: slot 4, the two instructions at slot 5, then slot
  // 6.
  ASSERT_EQ(listing->posts.size(), 4u);
  EXPECT_EQ(listing->posts[0].pos.signature, early);
  EXPECT_EQ(listing->posts[1].pos.instruction, 0);
  EXPECT_EQ(listing->posts[2].pos.instruction, 1);
  EXPECT_EQ(listing->posts[3].pos.signature, alone);
  ASSERT_TRUE(listing->cursor);
  // Source one never saw slot 6, so its cursor stops at slot 5 while source two's reaches slot 6;
  // the merged cursor is slot 5 although the slot-6 post is listed.
  EXPECT_EQ(listing->cursor->slot, 5u) << "the lesser of the two cursors";

  // Block times and signers are not compared; data is.
  fake.view(2).block_times[5] = 1;
  EXPECT_TRUE(list_tag_posts(ctx(), tag, std::nullopt));
  // Instruction 1 of the slot-5 transaction now carries {9} in source two, so one signature has
  // two contents and the listing is refused.
  fake.view(2).data[{tools::fake_signature(0x30), 1}] = {9};
  EXPECT_EQ(list_tag_posts(ctx(), tag, std::nullopt).error(), EngineError::disagree("one transaction reported two ways"));
}

TEST_F(ReadsTest, InboxTransactionsAreTheNewestUnionUpToASlot) {
  const auto tag = filled(4);
  fake.add_post(tag, {1}, 5, tools::fake_signature(5));
  fake.add_post(tag, {1}, 9, tools::fake_signature(1));
  fake.add_post(tag, {1}, 9, tools::fake_signature(2));
  const auto only_two = fake.add_post(tag, {1}, 3, tools::fake_signature(3)).signature;
  fake.view(1).hidden.insert(only_two);

  auto top = inbox_transactions(ctx(), tag, 2, 9);
  ASSERT_TRUE(top);
  // The newest 2 up to slot 9 are both slot-9 posts, signature 2 before signature 1.
  EXPECT_EQ(*top, (std::vector<chain::TagSignature>{{tools::fake_signature(2), 9}, {tools::fake_signature(1), 9}}));
  // Source two lags at slot 8: its newest two are older, and the union is cut at the slot asked.
  fake.view(2).slot = 8;
  auto below = inbox_transactions(ctx(), tag, 2, 8);
  ASSERT_TRUE(below);
  // Each source's newest two up to slot 8 are merged: signature 5 from both, and the slot-3 post
  // that only source two lists.
  EXPECT_EQ(*below, (std::vector<chain::TagSignature>{{tools::fake_signature(5), 5}, {only_two, 3}}));
}

TEST_F(ReadsTest, FetchAsksSourceTwoOnlyWhenSourceOneCannotServe) {
  const auto tag = filled(5);
  const auto sig = fake.add_post(tag, {7}, 20).signature;
  const auto unknown = tools::fake_signature(0xee);
  auto& two = fake.view(2);

  auto r = fetch_tag_transaction(ctx(), tag, sig, kNoHorizon);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, FetchResult::Kind::Found);
  EXPECT_EQ(two.count(LedgerOp::Fetch), 0u);

  struct Case {
    const char* name;
    std::function<void()> script;
    chain::Signature signature;
    std::uint64_t horizon;
    Result<FetchResult::Kind, EngineError> want;
  };
  const auto down = chain::LedgerError::unavailable("one is down");
  const auto down2 = chain::LedgerError::unavailable("two is down");
  // With kNoHorizon, a Found or Pending from source one is final; its Unknown or failure sends the
  // fetch to source two, and when source two knows nothing either, source one's error is returned.
  // With horizon 20, the post's own slot, source two is asked even after source one's Found, and a
  // failing source two leaves source one's copy.
  const Case cases[] = {
      {"both unknown", [] {}, unknown, kNoHorizon, FetchResult::Kind::Unknown},
      {"one pending", [&] { fake.view(1).pending.insert(unknown); }, unknown, kNoHorizon, FetchResult::Kind::Pending},
      {"two serves alone", [&] { fake.view(1).hidden.insert(sig); }, sig, kNoHorizon, FetchResult::Kind::Found},
      {"one fails, two unknown", [&] { fake.view(1).failures[LedgerOp::Fetch] = down; }, unknown, kNoHorizon,
       unexpected(EngineError(down))},
      {"one fails, two serves", [&] { fake.view(1).failures[LedgerOp::Fetch] = down; }, sig, kNoHorizon,
       FetchResult::Kind::Found},
      {"one serves late, two fails", [&] { two.failures[LedgerOp::Fetch] = down2; }, sig, 20, FetchResult::Kind::Found},
      {"one unknown, two fails", [&] { two.failures[LedgerOp::Fetch] = down2; }, unknown, kNoHorizon,
       unexpected(EngineError(down2))},
  };
  for (const auto& c : cases) {
    // Both views start empty in each case; `two` is a reference to view 2, so resetting it resets
    // that same view.
    fake.view(1) = {};
    two = {};
    c.script();
    auto got = fetch_tag_transaction(ctx(), tag, c.signature, c.horizon);
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.want.error()) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << to_string(got.error());
      EXPECT_EQ(got->kind, *c.want) << c.name;
    }
  }
  // At the horizon, source one's copy is kept only when source two has none.
  fake.view(1) = {};
  two = {};
  two.data[{sig, 0}] = {8};
  auto late = fetch_tag_transaction(ctx(), tag, sig, 20);
  ASSERT_TRUE(late);
  // Source two's bytes {8} come back instead of source one's {7}, with no disagreement error.
  EXPECT_EQ(late->posts.at(0).data, Bytes{8}) << "source two's Found wins";
}

}  // namespace
}  // namespace tessary::engine

namespace tessary::engine {
namespace {

// Both sources have been read up to the merged cursor: a source that listed nothing gives none.
TEST_F(ReadsTest, AMergedCursorNeedsACursorFromBothSources) {
  const auto tag = filled(6);
  const auto older = fake.add_post(tag, {1}, 10);
  const auto newer = fake.add_post(tag, {2}, 11);
  struct Case {
    const char* name;
    int silent;  // the source that lists nothing; 0: both list
    std::optional<chain::Signature> hidden_from_two;
    std::optional<store::Pos> cursor;
  };
  // In the last case source two does not list the slot-11 post, so its cursor is at slot 10 while
  // source one's is at 11; the merged cursor is the older post's position at instruction 0.
  const Case cases[] = {
      {"source two lists nothing", 2, std::nullopt, std::nullopt},
      {"source one lists nothing", 1, std::nullopt, std::nullopt},
      {"both list: the lesser", 0, newer.signature, store::Pos{older.slot, older.signature, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.view(1) = {};
    fake.view(2) = {};
    // Resetting the chosen view's delay is what leaves that source listing nothing here; the other
    // source still lists both posts, so two posts come back but no cursor.
    if (c.silent != 0) fake.view(c.silent).delay.reset();
    if (c.hidden_from_two) fake.view(2).hidden.insert(*c.hidden_from_two);
    auto listing = list_tag_posts(ctx(), tag, std::nullopt);
    ASSERT_TRUE(listing) << to_string(listing.error());
    EXPECT_EQ(listing->posts.size(), 2u);
    EXPECT_EQ(listing->cursor, c.cursor);
  }
}

}  // namespace
}  // namespace tessary::engine
