// The in-process ledger the engine tests run on must answer as a file ledger does, or the engine
// would be tested against a ledger that does not exist.
#include <gtest/gtest.h>

#include <tuple>

#include "chain/file_ledger.hpp"
#include "tools/fake_clock.hpp"
#include "tools/temp_dir.hpp"
#include "tools/two_source_ledger.hpp"
#include "tools/filled.hpp"

namespace tessary::tools {
namespace {

using tools::filled;

using chain::Address;
using chain::LedgerHandle;
using chain::PostInstruction;

// What two ledgers can share: everything but the signatures they choose.
using Seen = std::tuple<std::uint64_t, std::uint16_t, Bytes>;
// A page cut down to what both ledgers can share. Posts are kept as slot, instruction index and
// data, alongside the more flag and the cursor's slot and instruction. The defaulted == lets whole
// walks be compared with one EXPECT_EQ.
struct PageShape {
  std::vector<Seen> posts;
  bool more = false;
  std::optional<std::pair<std::uint64_t, std::uint16_t>> cursor;
  bool operator==(const PageShape&) const = default;
};

// Copies each post's position and data in page order and leaves out everything else a post
// carries. This means a file page and a fake page compare equal even though their signatures
// differ.
PageShape shape(const chain::TagPage& p) {
  PageShape s;
  for (const auto& post : p.posts) s.posts.emplace_back(post.pos.slot, post.pos.instruction, post.data);
  s.more = p.more;
  if (p.cursor) s.cursor = std::make_pair(p.cursor->slot, p.cursor->instruction);
  return s;
}

// Walks every page at the tag with the given limit.
std::vector<PageShape> walk(const LedgerHandle& h, const Address& tag, std::uint64_t limit) {
  std::vector<PageShape> pages;
  std::optional<store::Pos> cursor;
  // The walk stops after 20 pages, so a ledger that keeps reporting more cannot loop forever. Tag
  // a has five instructions here and tag b four, so with limit 1 a full walk still fits.
  for (int n = 0; n < 20; ++n) {
    auto page = h.list_posts_at_tag(tag, cursor, limit);
    // A failed page counts as a test failure and ends the walk, keeping the pages gathered so far.
    EXPECT_TRUE(page) << page.error().text();
    if (!page) break;
    pages.push_back(shape(*page));
    // Each page's cursor is handed to the next call, so the walk resumes after the last post
    // returned.
    cursor = page->cursor;
    if (!page->more) break;
  }
  return pages;
}

TEST(TwoSourceLedgerTest, ListsFetchesAndCountsAsAFileLedgerDoes) {
  test_support::TempDir dir("tessary-fake-ledger");
  FakeClock clock;
  auto file = chain::open_file_ledger(dir.path() / "ledger", filled(0xee), clock);
  ASSERT_TRUE(file);
  const LedgerHandle real(*file);
  TwoSourceLedger fake;
  const auto a = filled(1), b = filled(2);
  // Five transactions are posted in turn. One instruction names a twice and one names both tags.
  // The second transaction has nothing at a, and filled(3) is never a tag, so both the empty
  // listing and an Unknown fetch get exercised.
  const std::vector<std::vector<PostInstruction>> posts = {
      {{{a}, {1}}},
      {{{b}, {2}}},
      {{{a, b}, {3}}, {{b}, {4}}, {{a, a}, {5}}},
      {{{a}, {6}}},
      {{{b}, {7}}, {{a}, {8}}},
  };
  std::vector<chain::Signature> real_sigs, fake_sigs;
  for (const auto& p : posts) {
    // The clock moves one slot before each post, and the fake records each transaction at the slot
    // the file ledger reported. Both ledgers then hold the same posts at the same slots, and only
    // their signatures differ.
    clock.advance(std::chrono::milliseconds(chain::kSlotMillis));
    auto r = real.post(p);
    ASSERT_TRUE(r) << r.error().text();
    real_sigs.push_back(r->signature);
    fake_sigs.push_back(fake.add(p, r->slot).signature);
  }
  clock.advance(std::chrono::milliseconds(chain::kSlotMillis));
  // The fake's current slot is set to the file ledger's after one further slot, so both have the
  // same head when listed.
  fake.set_slot(*real.current_slot());

  for (const auto& tag : {a, b, filled(3)}) {
    // A limit of 500 takes every post in one page, while 1 and 2 force several pages and cursors.
    // The limit 0 case shows how each ledger treats an empty request.
    for (std::uint64_t limit : {0, 1, 2, 500}) {
      EXPECT_EQ(walk(fake.one(), tag, limit), walk(real, tag, limit)) << "limit " << limit;
    }
    auto fs = fake.one().list_signatures_at_tag(tag, 2);
    auto rs = real.list_signatures_at_tag(tag, 2);
    ASSERT_TRUE(fs && rs);
    ASSERT_EQ(fs->size(), rs->size());
    // Only slots are compared, since each ledger picks its own signatures.
    for (std::size_t i = 0; i < fs->size(); ++i) EXPECT_EQ((*fs)[i].slot, (*rs)[i].slot);
  }
  for (std::size_t i = 0; i < posts.size(); ++i) {
    auto f = fake.one().fetch_transaction(a, fake_sigs[i]);
    auto r = real.fetch_transaction(a, real_sigs[i]);
    ASSERT_TRUE(f && r);
    // The file ledger knows no transaction without a post at the tag; the fake answers as the RPC
    // ledger does, with an empty Found.
    if (r->kind == chain::FetchResult::Kind::Unknown) {
      EXPECT_TRUE(f->posts.empty());
      continue;
    }
    // Slots are not compared here; the data and the instruction index must match.
    ASSERT_EQ(f->posts.size(), r->posts.size());
    for (std::size_t k = 0; k < f->posts.size(); ++k) {
      EXPECT_EQ(f->posts[k].data, r->posts[k].data);
      EXPECT_EQ(f->posts[k].pos.instruction, r->posts[k].pos.instruction);
    }
  }
}

TEST(TwoSourceLedgerTest, ViewsLagHoldBackAndFailAsScripted) {
  TwoSourceLedger fake;
  const auto tag = filled(1);
  const auto early = fake.add_post(tag, {1}, 10).signature;
  const auto late = fake.add_post(tag, {2}, 20).signature;
  auto& two = fake.view(2);
  // Pinning view two at slot 15 hides the post at 20 from it: its fetch is Pending, its listing
  // holds only the early post, and it has no block time for slot 20.
  two.slot = 15;
  EXPECT_EQ(fake.one().current_slot().value(), 20u);
  EXPECT_EQ(fake.two().current_slot().value(), 15u);
  EXPECT_EQ(fake.two().fetch_transaction(tag, late)->kind, chain::FetchResult::Kind::Pending);
  EXPECT_EQ(fake.two().list_posts_at_tag(tag, std::nullopt, 10)->posts.size(), 1u);
  EXPECT_FALSE(fake.two().get_block_time(20).value()) << "no time above the view's slot";

  two.slot.reset();
  // With a delay of 5, view two sees the chain's slot less 5. At 24 it sees 19, so the post at 20
  // is still Pending, and at 25 it sees 20 and finds it.
  two.delay = 5;
  fake.set_slot(24);
  EXPECT_EQ(fake.two().fetch_transaction(tag, late)->kind, chain::FetchResult::Kind::Pending);
  fake.set_slot(25);
  EXPECT_EQ(fake.two().fetch_transaction(tag, late)->kind, chain::FetchResult::Kind::Found);

  two.hidden.insert(early);
  EXPECT_EQ(fake.two().fetch_transaction(tag, early)->kind, chain::FetchResult::Kind::Unknown);
  two.failures[LedgerOp::Post] = chain::LedgerError::unavailable("down");
  EXPECT_FALSE(fake.two().post({{{tag}, {3}}}));
  // With post_room set to 2, three bytes of data are refused as an invalid request and two bytes
  // go through.
  two.post_room = 2;
  two.failures.clear();
  EXPECT_EQ(fake.two().post({{{tag}, {3, 4, 5}}}).error().kind, chain::LedgerErrorKind::InvalidRequest);
  auto posted = fake.two().post({{{tag}, {3, 4}}});
  ASSERT_TRUE(posted);
  // The chain stands at 25, so the accepted post lands at 26.
  EXPECT_EQ(posted->slot, 26u) << "a post lands one slot above the chain";
  EXPECT_EQ(fake.one().fetch_transaction(tag, posted->signature)->kind, chain::FetchResult::Kind::Found)
      << "posts through either view land on the one chain";
  // The scripted failure, the refused post and the accepted one are all counted on view two, and
  // none on view one.
  EXPECT_EQ(two.count(LedgerOp::Post), 3u);
  EXPECT_EQ(fake.view(1).count(LedgerOp::Post), 0u);
}

}  // namespace
}  // namespace tessary::tools
