/*
 * Checks reading posts and signatures at one tag through rpc_list_posts_at_tag, read_tag_page and
 * rpc_list_signatures_at_tag against TagNode, a scripted node. TagNode pages
 * getSignaturesForAddress newest slot first using `before` and `limit`, and serves getTransaction
 * from the transactions it built. The tests pin the cursor rules, where a Pos is slot, signature
 * and post index and index 0xFFFF marks a transaction read whole. They also cover whole-slot cuts
 * at the post limit, skipping failed and unfinalized entries, the count cap, paging that stalls,
 * partial results after a late read failure, and malformed replies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "chain/listing.hpp"
#include "tests/chain/chain_fixture.hpp"

namespace tessary::chain {
namespace {

using namespace testing;

// A node holding transactions at one tag: it pages getSignaturesForAddress newest slot first and
// serves getTransaction, with faults a test can set.
struct TagNode {
  // A non-null err marks the transaction failed on chain, and status is the confirmationStatus the
  // node reports for it.
  struct Tx {
    Signature sig{};
    std::uint64_t slot = 0;
    Bytes bytes;
    json err = nullptr;
    std::string status = "finalized";
  };
  std::vector<Tx> txs;
  crypto::PayerKeypair payer = keypair(0x51);
  std::set<std::string> failing_reads;  // signature texts whose getTransaction fails
  bool stuck_paging = false;             // every page ends on the same signature

  // A transaction at `slot` with one post per data byte, all at the tag.
  Signature add(std::uint64_t slot, std::vector<std::uint8_t> datas, json err = nullptr, std::string status = "finalized") {
    std::vector<PostInstruction> ixs;
    // Each post's data is its byte plus the transaction's index in txs. That second byte keeps
    // transactions with equal data and the same blockhash from sharing a signature, as in
    // CountCapIncludesUnfinalizedEntries.
    for (auto d : datas) ixs.push_back({{kTag}, {d, static_cast<std::uint8_t>(txs.size())}});
    Tx tx;
    tx.bytes = post_transaction(payer, kProgram, ixs, &tx.sig);
    tx.slot = slot;
    tx.err = std::move(err);
    tx.status = std::move(status);
    txs.push_back(std::move(tx));
    return txs.back().sig;
  }

  std::vector<const Tx*> newest_first() const {
    std::vector<const Tx*> out;
    for (const auto& t : txs) out.push_back(&t);
    // The stable sort keeps insertion order among transactions of one slot, so paging by `before`
    // always sees the same order.
    std::stable_sort(out.begin(), out.end(), [](const Tx* a, const Tx* b) { return a->slot > b->slot; });
    return out;
  }

  Handler handler() {
    return [this](const Call& c) -> Result<json, RpcError> {
      if (c.method == "getSignaturesForAddress") {
        const auto list = newest_first();
        const auto& config = c.params[1];
        std::size_t start = 0;
        // With `before`, the page starts just after that signature; if the signature is absent the
        // scan runs past the end and the page is empty. stuck_paging ignores `before`, so every
        // page starts again at the newest entry.
        if (config.contains("before") && !stuck_paging) {
          const auto before = config["before"].get<std::string>();
          while (start < list.size() && signature_text(list[start]->sig) != before) ++start;
          ++start;
        }
        json page = json::array();
        const auto limit = config["limit"].get<std::size_t>();
        // A page holds at most the `limit` the client put in its request.
        for (std::size_t i = start; i < list.size() && page.size() < limit; ++i) {
          page.push_back({{"signature", signature_text(list[i]->sig)},
                          {"slot", list[i]->slot},
                          {"err", list[i]->err},
                          {"confirmationStatus", list[i]->status}});
        }
        return page;
      }
      if (c.method == "getTransaction") {
        const auto text = c.params[0].get<std::string>();
        if (failing_reads.count(text) != 0) return unexpected(RpcError::transport("connection failed"));
        for (const auto& t : txs) {
          if (signature_text(t.sig) == text) return transaction_reply(t.bytes, t.slot, t.err);
        }
        return json(nullptr);
      }
      return unexpected(RpcError::rpc(-32601, "Method not found"));
    };
  }
};

Pos end_of(std::uint64_t slot) {
  // Signature bytes all 0xFF and index 0xFFFF: the cursor the listing returns when it stops at the
  // end of `slot`.
  Pos p{slot, {}, 0xFFFF};
  p.signature.fill(0xFF);
  return p;
}

struct Listing : ::testing::Test {
  TagNode node;
  // node is declared first, so it exists before t takes its handler, which points at it.
  TestClient t{kProgram, node.handler()};

  std::vector<Pos> positions(const TagPage& page) {
    std::vector<Pos> out;
    for (const auto& p : page.posts) out.push_back(p.pos);
    return out;
  }
};

TEST_F(Listing, EmptyTagWithAndWithoutCursor) {
  auto page = rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 500);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, (TagPage{std::nullopt, {}, false}));
  // A first read with no cursor asks for finalized entries, 1000 per page when page_limit is left
  // unset.
  EXPECT_EQ(t.transport->calls.at(0).params,
            json::array({address_text(kTag), {{"commitment", "finalized"}, {"limit", 1000}}}));

  node.add(5, {1});
  // A cursor at slot 8 is past the only transaction, at slot 5, so the page is empty and keeps the
  // given cursor.
  const Pos cursor{8, {}, 3};
  page = rpc_list_posts_at_tag(t.client, kTag, cursor, 500);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, (TagPage{cursor, {}, false}));
}

TEST_F(Listing, PostsInPositionOrderAcrossSeveralNodePages) {
  // With page_limit 2 the three transactions split into a first page of c (slot 6) and b (slot 4)
  // and a second page holding only a (slot 3).
  t.client.page_limit = 2;
  const Signature a = node.add(3, {1, 2});
  const Signature b = node.add(4, {3});
  const Signature c = node.add(6, {4});
  const auto page = rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 500);
  ASSERT_TRUE(page) << page.error().text();
  // Posts come back oldest first by slot, then signature, then index, and the cursor marks c as
  // read whole.
  EXPECT_EQ(positions(*page), (std::vector<Pos>{{3, a, 0}, {3, a, 1}, {4, b, 0}, {6, c, 0}}));
  EXPECT_EQ(page->cursor, (Pos{6, c, 0xFFFF}));
  EXPECT_FALSE(page->more);
  EXPECT_EQ(page->posts[2].signer, node.payer.public_key());
  // One full page, then a short one asked for with `before`.
  EXPECT_EQ(t.transport->count("getSignaturesForAddress"), 2u);
  EXPECT_TRUE(t.transport->calls.at(1).params[1].contains("before"));
}

TEST_F(Listing, CursorInsideTheNewestTransactionRereadsItsLaterPosts) {
  node.add(9, {1});
  const Signature s = node.add(10, {1, 2, 3, 4});
  // Cursor index 2 means posts 0 to 2 of s were already read, so only index 3 is returned; the
  // slot-9 transaction is below the cursor and is left alone.
  auto page = rpc_list_posts_at_tag(t.client, kTag, Pos{10, s, 2}, 500);
  ASSERT_TRUE(page);
  EXPECT_EQ(positions(*page), (std::vector<Pos>{{10, s, 3}}));
  EXPECT_EQ(page->cursor, (Pos{10, s, 0xFFFF}));

  // A cursor that says the whole transaction was read does not read it again.
  const auto reads = t.transport->count("getTransaction");
  page = rpc_list_posts_at_tag(t.client, kTag, Pos{10, s, 0xFFFF}, 500);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->posts.empty());
  EXPECT_EQ(page->cursor, (Pos{10, s, 0xFFFF}));
  EXPECT_EQ(t.transport->count("getTransaction"), reads);
}

TEST_F(Listing, LimitCutsOnlyAtSlotBoundaries) {
  node.add(10, {1});
  node.add(10, {2});
  node.add(10, {3});
  const Signature last = node.add(11, {4});
  // With limit 2, all three one-post transactions of slot 10 come back because a slot is never
  // split; more is set since slot 11 still waits.
  auto page = rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->posts.size(), 3u);
  EXPECT_EQ(page->cursor, end_of(10));
  EXPECT_TRUE(page->more);

  page = rpc_list_posts_at_tag(t.client, kTag, page->cursor, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(positions(*page), (std::vector<Pos>{{11, last, 0}}));
  EXPECT_FALSE(page->more);

  // Limit 0 still takes the first slot whole.
  page = rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->posts.size(), 3u);
  EXPECT_TRUE(page->more);
}

TEST_F(Listing, FailedAndUnfinalizedEntries) {
  const Signature ok = node.add(4, {1});
  node.add(5, {2}, nullptr, "confirmed");
  const Signature failed = node.add(6, {3}, json{{"InstructionError", {0, "X"}}});
  node.add(7, {4}, nullptr, "confirmed");
  const auto page = rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 500);
  ASSERT_TRUE(page);
  // Only the slot-4 post is returned, and only that transaction is fetched with getTransaction;
  // the failed one at slot 6 is never fetched.
  EXPECT_EQ(positions(*page), (std::vector<Pos>{{4, ok, 0}}));
  // The failed transaction is the newest finalized entry; the confirmed ones are not counted.
  EXPECT_EQ(page->cursor, (Pos{6, failed, 0xFFFF}));
  EXPECT_EQ(t.transport->count("getTransaction"), 1u);
}

TEST_F(Listing, CountCapIncludesUnfinalizedEntries) {
  // With a cap of 3, three entries pass although one is only confirmed, and a fourth fails. From
  // Pos{5, ..., 0} only the entries at slots 5, 6 and 7 count, three in all, which is within the
  // cap.
  t.client.max_listed = 3;
  node.add(4, {1});
  node.add(5, {1});
  node.add(6, {1}, nullptr, "confirmed");
  ASSERT_TRUE(rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 500));
  node.add(7, {1}, nullptr, "confirmed");
  EXPECT_EQ(rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 500).error(),
            LedgerError::unavailable("more than 3 transactions listed at one tag since the last read; read refused"));
  // Entries below the cursor's slot are not counted.
  EXPECT_TRUE(rpc_list_posts_at_tag(t.client, kTag, Pos{5, {}, 0}, 500));
}

TEST_F(Listing, ANodeThatDoesNotAdvance) {
  t.client.page_limit = 2;
  // Every page returns the two newest entries again, so the posts listing sees no progress and
  // refuses.
  node.stuck_paging = true;
  for (int i = 0; i < 5; ++i) node.add(static_cast<std::uint64_t>(10 + i), {1});
  EXPECT_EQ(rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 500).error(),
            LedgerError::malformed("getSignaturesForAddress did not advance"));
  // The signature list simply ends with what it gathered.
  const auto sigs = rpc_list_signatures_at_tag(t.client, kTag, 10);
  ASSERT_TRUE(sigs);
  // The signature listing stops with four entries, two pages' worth, instead of failing.
  EXPECT_EQ(sigs->size(), 4u);
}

TEST_F(Listing, ReadFailureLateKeepsTheCompleteSlots) {
  const Signature first = node.add(10, {1});
  node.add(11, {2});
  node.add(11, {3});
  // txs.back() is the second slot-11 transaction, so slot 11 cannot be read completely.
  node.failing_reads.insert(signature_text(node.txs.back().sig));
  auto page = rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 500);
  ASSERT_TRUE(page) << page.error().text();
  // Slot 10 is complete and is kept; the cursor ends that slot and more is set, so a later read
  // starts again at slot 11.
  EXPECT_EQ(positions(*page), (std::vector<Pos>{{10, first, 0}}));
  EXPECT_EQ(page->cursor, end_of(10));
  EXPECT_TRUE(page->more);

  // Without partial results, and in the first slot, the failure is returned.
  EXPECT_EQ(read_tag_page(t.client, kTag, std::nullopt, 500, false).error(), LedgerError::unavailable("connection failed"));
  // When the failure is in the first slot there is no complete slot to keep, so the error is
  // returned even with partial results.
  node.failing_reads = {signature_text(first)};
  EXPECT_EQ(rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 500).error(),
            LedgerError::unavailable("connection failed"));
}

TEST_F(Listing, MalformedEntriesAndAVanishedTransaction) {
  const std::pair<json, std::string_view> rows[] = {
      {json{{"slot", 1}}, "signature entry has no signature"},
      {json{{"signature", 5}, {"slot", 1}}, "signature entry has no signature"},
      {json{{"signature", "1111"}}, "signature entry has no slot"},
      {json{{"signature", "1111"}, {"slot", -2}}, "signature entry has no slot"},
      {json{{"signature", "1111"}, {"slot", 1}}, "signature entry: not 64 bytes"},
      {json{{"signature", "0"}, {"slot", 1}}, "signature entry: not base58"},
      {json("entry"), "signature entry has no signature"},
  };
  for (const auto& [entry, error] : rows) {
    // Every call gets the same one-entry list, and both listing functions give the same message
    // for each bad entry.
    t.transport->handler = [&](const Call&) -> Result<json, RpcError> { return json::array({entry}); };
    EXPECT_EQ(rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 5).error(), LedgerError::malformed(std::string(error)));
    EXPECT_EQ(rpc_list_signatures_at_tag(t.client, kTag, 5).error(), LedgerError::malformed(std::string(error)));
  }
  t.transport->handler = [](const Call&) -> Result<json, RpcError> { return json{{"x", 1}}; };
  EXPECT_EQ(rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 5).error(),
            LedgerError::malformed("getSignaturesForAddress is not a list"));

  Signature s;
  s.fill(3);
  // This entry has no confirmationStatus yet still leads to a getTransaction read, and a null
  // reply there is an unavailable error, not an empty page.
  t.transport->handler = [&](const Call& c) -> Result<json, RpcError> {
    if (c.method == "getTransaction") return json(nullptr);
    return json::array({{{"signature", signature_text(s)}, {"slot", 4}, {"err", nullptr}}});
  };
  EXPECT_EQ(rpc_list_posts_at_tag(t.client, kTag, std::nullopt, 5).error(),
            LedgerError::unavailable("a listed transaction is not available at finalized"));
}

TEST_F(Listing, SignaturesNewestFirstSkippingFailedAndUnfinalized) {
  t.client.page_limit = 2;
  const Signature a = node.add(3, {1});
  // err 1 marks the slot-4 transaction failed, and the one at slot 6 is only processed.
  node.add(4, {1}, json{{"err", 1}});
  const Signature c = node.add(5, {1});
  node.add(6, {1}, nullptr, "processed");
  const Signature e = node.add(7, {1});

  auto sigs = rpc_list_signatures_at_tag(t.client, kTag, 10);
  ASSERT_TRUE(sigs);
  // The list is newest first, e (7), c (5), a (3), and skips the failed slot-4 and processed
  // slot-6 entries.
  EXPECT_EQ(*sigs, (std::vector<TagSignature>{{e, 7}, {c, 5}, {a, 3}}));
  // n counts examined entries, skipped ones included; pages ask for no more than remain.
  sigs = rpc_list_signatures_at_tag(t.client, kTag, 3);
  ASSERT_TRUE(sigs);
  EXPECT_EQ(*sigs, (std::vector<TagSignature>{{e, 7}, {c, 5}}));
  EXPECT_EQ(t.transport->calls.back().params[1]["limit"], 1);
  const auto calls = t.transport->calls.size();
  // n = 0 returns an empty list without making any call.
  EXPECT_EQ(rpc_list_signatures_at_tag(t.client, kTag, 0), std::vector<TagSignature>{});
  EXPECT_EQ(t.transport->calls.size(), calls);
}

}  // namespace
}  // namespace tessary::chain
