// The chain client against the Node.js ledger simulator: every transaction sent here is decoded by
// @solana/web3.js (legacy) or by hand (v1) and its signatures checked with @noble/curves.
#include <gtest/gtest.h>

#include "chain/chain_reads.hpp"
#include "chain/identity_program.hpp"
#include "chain/listing.hpp"
#include "chain/posting.hpp"
#include "chain/services.hpp"
#include "chain/throttle.hpp"
#include "crypto/primitives.hpp"
#include "tests/chain/chain_fixture.hpp"
#include "tools/chain_sim.hpp"

namespace tessary::chain {
namespace {

using namespace testing;
using std::chrono::milliseconds;

const Address kPostProgram = filled(0x70);

// Each test gets its own simulator running both the post and the identity program.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.running()); }
  void TearDown() override {
    if (sim.running()) {
      // Every test ends by requiring the simulator's reported "disagreements" count to be zero;
      // this check is skipped if the simulator is no longer running.
      EXPECT_EQ(sim.control(json::object())["disagreements"], 0);
    }
  }

  // Clients are built through the simulator timing, so their waits go to the fake sleeper and can
  // be inspected instead of taking real time.
  ChainClient client(const Address& program, bool v1) { return timing.client(sim.url(), program, v1); }

  // Ledger handles have v1 enabled and pay with `payer`; page_limit can be set lower to force
  // paging.
  LedgerHandle ledger(std::uint64_t page_limit = 1000) {
    auto l = std::make_shared<RpcLedger>(client(kPostProgram, true), payer);
    l->client.page_limit = page_limit;
    return LedgerHandle(std::move(l));
  }

  // Every post at the tag, read page by page from the start.
  std::vector<LedgerPost> read_all(const LedgerHandle& h, const Address& tag, std::uint64_t limit, int* pages) {
    std::vector<LedgerPost> out;
    std::optional<Pos> cursor;
    // Capped at 50 pages so that a listing which never clears `more` ends the loop; after a normal
    // stop, *pages holds the number of pages read.
    for (*pages = 1; *pages <= 50; ++*pages) {
      auto page = h.list_posts_at_tag(tag, cursor, limit);
      EXPECT_TRUE(page) << page.error().text();
      if (!page) break;
      out.insert(out.end(), page->posts.begin(), page->posts.end());
      cursor = page->cursor;
      if (!page->more) break;
    }
    return out;
  }

  tools::LedgerSim sim{kPostProgram, kIdentityProgram};
  tools::SimTiming timing;
  tools::FakeSleeper& sleeper = timing.sleeper;
  crypto::PayerKeypair payer = keypair(0x21);
};

TEST_F(EndToEnd, PostsLegacyAndV1ListedAcrossPagesAndFetched) {
  const Address tag = filled(0xA1), other = filled(0xA2);
  const LedgerHandle h = ledger(2);
  const Bytes one = {0x42};
  const Bytes big(3000, 0x5C);
  const Bytes fullest(1029, 0x17);

  struct Sent {
    PostReceipt receipt;
    std::vector<std::pair<std::uint16_t, Bytes>> at_tag;
  };
  std::vector<Sent> sent;
  // Four transactions. The third holds three instructions: one at tag and other, one at other
  // only, and one naming tag twice.
  for (const auto& post : std::vector<std::vector<PostInstruction>>{
           {{{tag}, one}},
           {{{tag}, big}},
           {{{tag, other}, {1, 2}}, {{other}, {3}}, {{other, tag, tag}, {4}}},
           {{{tag}, fullest}},
       }) {
    const auto r = h.post(post);
    ASSERT_TRUE(r) << r.error().text();
    Sent s{*r, {}};
    for (std::size_t i = 0; i < post.size(); ++i) {
      // Records the index of each instruction that names the tag. In the third transaction these
      // are 0 and 2, and each index becomes the post's Pos instruction.
      if (std::find(post[i].tags.begin(), post[i].tags.end(), tag) != post[i].tags.end()) {
        s.at_tag.emplace_back(static_cast<std::uint16_t>(i), post[i].data);
      }
    }
    sent.push_back(std::move(s));
  }

  // One transaction a page: the limit cuts at every slot.
  int pages = 0;
  const auto posts = read_all(h, tag, 1, &pages);
  // Four pages for four transactions, even though the third transaction yields two posts on its
  // single page.
  EXPECT_EQ(pages, 4);
  std::vector<LedgerPost> expected;
  for (const auto& s : sent) {
    for (const auto& [index, data] : s.at_tag) {
      // Built in send order, so the listing is expected to run oldest first.
      expected.push_back({Pos{s.receipt.slot, s.receipt.signature, index}, payer.public_key(), data, std::nullopt});
    }
  }
  ASSERT_EQ(posts.size(), expected.size());
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].pos, expected[i].pos) << i;
    EXPECT_EQ(posts[i].signer, expected[i].signer) << i;
    EXPECT_EQ(posts[i].data, expected[i].data) << i;
    EXPECT_TRUE(posts[i].block_time.has_value());
  }

  // All at once, and nothing new after the returned cursor.
  const auto whole = h.list_posts_at_tag(tag, std::nullopt, 500);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->posts, posts);
  // After a full listing, the cursor points at the last transaction with instruction 0xFFFF, past
  // all of its instructions.
  EXPECT_EQ(whole->cursor, (Pos{sent.back().receipt.slot, sent.back().receipt.signature, 0xFFFF}));
  const auto after = h.list_posts_at_tag(tag, whole->cursor, 500);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->posts.empty());
  EXPECT_EQ(after->cursor, whole->cursor);

  for (const auto& s : sent) {
    const auto f = h.fetch_transaction(tag, s.receipt.signature);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_EQ(f->kind, FetchResult::Kind::Found);
    ASSERT_EQ(f->posts.size(), s.at_tag.size());
    // Only the first matching post of each fetch is compared by data.
    EXPECT_EQ(f->posts.front().data, s.at_tag.front().second);
  }
  Signature unknown;
  unknown.fill(7);
  // An unknown signature is an ordinary unknown result, not an error.
  EXPECT_EQ(h.fetch_transaction(tag, unknown), FetchResult::unknown());

  const auto sigs = h.list_signatures_at_tag(tag, 3);
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 3u);
  // Signatures come newest first, so the front is the fourth post.
  EXPECT_EQ(sigs->front(), (TagSignature{sent[3].receipt.signature, sent[3].receipt.slot}));

  EXPECT_EQ(h.post_room(), 3881u);
  const auto slot = current_slot(h);
  ASSERT_TRUE(slot);
  EXPECT_GE(*slot, sent.back().receipt.slot);
  const auto time = h.get_block_time(sent[0].receipt.slot);
  ASSERT_TRUE(time && time->has_value());
  // The block time read for a slot matches the one attached to the first listed post.
  EXPECT_EQ(**time, *posts[0].block_time);
}

TEST_F(EndToEnd, OversizedPostsAreRefusedBeforeSending) {
  const LedgerHandle h = ledger();
  // 3882 bytes, one more than the post room, gives a 4097-byte transaction.
  EXPECT_EQ(h.post({{{filled(0xA3)}, Bytes(3882, 1)}}).error(),
            LedgerError::invalid_request("post of 4097 bytes does not fit in a v1 transaction (limit 4096)"));
  // The simulator counts no transactions, so the refusal happened before anything was sent.
  EXPECT_EQ(sim.control(json::object())["transactions"], 0);
}

TEST_F(EndToEnd, IdentityRecordCreatedDeviceAddedAndReadBack) {
  auto chain = std::make_shared<ChainClient>(client(kIdentityProgram, false));
  const IdentitySource source(chain);
  const auto wallet = keypair(0x33);
  const Address first = filled(0xD1), second = filled(0xD2);

  auto record = read_identity_record(source, wallet.public_key());
  ASSERT_TRUE(record) << record.error().text();
  // Before creation the read succeeds but finds no record.
  EXPECT_FALSE(record->has_value());

  const auto created = create_identity_on_chain(*chain, payer, wallet, IdentityKind::Person, first);
  ASSERT_TRUE(created) << created.error().text();
  const auto added = add_device_on_chain(*chain, payer, wallet, second);
  ASSERT_TRUE(added) << added.error().text();

  record = read_identity_record(source, wallet.public_key());
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->wallet, wallet.public_key());
  EXPECT_EQ((*record)->kind, IdentityKind::Person);
  // Each device carries the slot of the transaction that added it in both slot fields.
  EXPECT_EQ((*record)->devices, (std::vector<DeviceEntry>{{first, created->slot, created->slot, 0, 0},
                                                          {second, added->slot, added->slot, 0, 0}}));
  const auto account = read_identity_account(*chain, wallet.public_key());
  ASSERT_TRUE(account && account->has_value());
  // The sequence is 2 after one create and one add.
  EXPECT_EQ((*account)->seq, 2u);

  // The program refuses a device it already holds; the node says so before the transaction runs.
  const auto again = add_device_on_chain(*chain, payer, wallet, second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, LedgerErrorKind::NotLanded);
  // rfind with position 0 checks that the message starts with the node's rejection text.
  EXPECT_EQ(again.error().message.rfind("rejected by the node (-32002): ", 0), 0u) << again.error().message;
}

TEST_F(EndToEnd, TwentyWalletsDeriveTheSimulatorsRecordAddress) {
  for (int i = 0; i < 20; ++i) {
    // Twenty distinct wallets come from hashing "wallet 0" through "wallet 19".
    const Address wallet = crypto::sha256(as_bytes("wallet " + std::to_string(i)));
    const auto mine = record_address(kIdentityProgram, wallet);
    ASSERT_TRUE(mine);
    const json theirs = sim.control({{"identityAddress", address_text(wallet)}});
    // Address and bump must both match the simulator's own derivation for the same wallet.
    EXPECT_EQ(theirs["address"], address_text(mine->first)) << i;
    EXPECT_EQ(theirs["bump"], mine->second) << i;
  }
}

TEST_F(EndToEnd, RateLimitStormsAndUnavailableReplies) {
  const Address tag = filled(0xB1);
  const LedgerHandle h = ledger();

  // Four refusals in a row, each way the node can say so: every call still gets through.
  sim.control({{"faults", {{{"method", "*"}, {"kind", "status"}, {"status", 429}, {"count", 4}}}}});
  ASSERT_TRUE(h.post({{{tag}, {1}}}));
  sim.control({{"faults", {{{"method", "*"}, {"kind", "rate_limited"}, {"count", 4}}}}});
  ASSERT_TRUE(h.post({{{tag}, {2}}}));
  // Cleared so that only the waits of the next call are counted.
  sleeper.slept.clear();
  sim.control({{"faults", {{{"method", "getSlot"}, {"kind", "status"}, {"status", 429}, {"retryAfter", 1}, {"count", 2}}}}});
  ASSERT_TRUE(h.current_slot());
  // A retryAfter of 1 makes each of the two refusals wait exactly 1000 ms.
  EXPECT_EQ(std::count(sleeper.slept.begin(), sleeper.slept.end(), milliseconds(1000)), 2);

  // A fifth refusal ends the call, and the client gives up on the server until its next round.
  sim.control({{"faults", {{{"method", "getSlot"}, {"kind", "status"}, {"status", 429}, {"count", 5}}}}});
  EXPECT_EQ(h.current_slot().error(), LedgerError::unavailable("the RPC server's rate limit refused the call"));
  EXPECT_EQ(h.current_slot().error(), LedgerError::unavailable(std::string(kGiveUpText)));
  // Starting a new round clears the give-up mark, so the next call reaches the server again.
  h.reset_rpc_round();
  ASSERT_TRUE(h.current_slot());

  // A 503 on a re-send does not stop the polls; on a read it is that read's failure.
  auto resending = std::make_shared<RpcLedger>(client(kPostProgram, true), payer);
  // A zero resend interval makes the post re-send on every poll, which guarantees a second
  // sendTransaction.
  resending->client.resend_interval = milliseconds(0);
  const LedgerHandle r(resending);
  // skip 1 lets the first send through and fails only the following re-send.
  sim.control({{"faults", {{{"method", "sendTransaction"}, {"kind", "status"}, {"status", 503}, {"skip", 1}, {"count", 1}}}}});
  const auto posted = r.post({{{tag}, {3}}});
  ASSERT_TRUE(posted) << posted.error().text();
  sim.control({{"faults", {{{"method", "getSlot"}, {"kind", "status"}, {"status", 503}}}}});
  EXPECT_EQ(r.current_slot().error().text(), "ledger unavailable: HTTP status 503");
  // The other handle of the same endpoint has its own give-up mark.
  EXPECT_TRUE(h.current_slot());
  EXPECT_EQ(r.current_slot().error().message, kGiveUpText);

  int pages = 0;
  // The two posts from h and the one from the resending handle all land at the same tag.
  EXPECT_EQ(read_all(h, tag, 500, &pages).size(), 3u);
}

TEST_F(EndToEnd, TransportFaultsInTheTransportsWords) {
  const LedgerHandle h = ledger();
  const std::pair<std::string, std::string> rows[] = {
      {"bad_json", "malformed ledger reply: reply is not JSON"},
      {"wrong_id", "malformed ledger reply: reply id does not match the request"},
      {"redirect", "ledger unavailable: redirect failed"},
      {"reset", "ledger unavailable: i/o error ("},
  };
  for (const auto& [kind, text] : rows) {
    // Enough for every hop of a redirect loop.
    sim.control({{"faults", {{{"method", "getSlot"}, {"kind", kind}, {"count", 10}}}}});
    const auto got = h.current_slot();
    ASSERT_FALSE(got) << kind;
    // Only a prefix is compared, because texts such as the reset's i/o error go on with details.
    EXPECT_EQ(got.error().text().rfind(text, 0), 0u) << got.error().text();
    // Faults are cleared and the round reset so that each row starts from a working client.
    sim.control({{"clearFaults", true}});
    h.reset_rpc_round();
    EXPECT_TRUE(h.current_slot()) << kind;
  }
}

TEST_F(EndToEnd, ForgedWrongSlotAndFailedTransactions) {
  const LedgerHandle h = ledger();
  const Address forged_tag = filled(0xC1), moved_tag = filled(0xC2), failed_tag = filled(0xC3);

  // The fee payer named in the message is not the key that signed it.
  const auto impostor = keypair(0x66);
  const auto m = *compile_post_message(payer.public_key(), kPostProgram, {{{forged_tag}, {1}}});
  // The message names the payer as fee payer but is signed by the impostor; filled(0x44) stands in
  // the blockhash position.
  const Bytes message = *encode_legacy_message(m, m.header, filled(0x44));
  const Bytes forged = *encode_legacy_transaction({impostor.sign(message)}, message);
  const auto forged_sig =
      sim.control({{"inject", {{"transaction", base64_encode(forged)}}}})["signature"].get<std::string>();
  // A transaction the listing reports at another slot than the one it is served at.
  const Bytes honest = post_transaction(payer, kPostProgram, {{{moved_tag}, {2}}});
  // listedSlot makes the signature listing report slot 1 for this transaction.
  sim.control({{"inject", {{"transaction", base64_encode(honest)}, {"listedSlot", 1}}}});
  sim.control({{"advance", 5}});

  const auto bad = "the first signature does not verify under the fee payer";
  EXPECT_EQ(h.list_posts_at_tag(forged_tag, std::nullopt, 500).error(), LedgerError::malformed(bad));
  EXPECT_EQ(h.fetch_transaction(forged_tag, *parse_signature(forged_sig)).error(), LedgerError::malformed(bad));
  EXPECT_EQ(h.list_posts_at_tag(moved_tag, std::nullopt, 500).error(),
            LedgerError::malformed("transaction slot differs from the signature list"));
  // A fetch by signature succeeds, so only the listing compares the two slots.
  const auto fetched = h.fetch_transaction(moved_tag, first_signature(honest));
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->posts.size(), 1u);

  // A transaction that fails on chain: the post reports it, the listing moves past it.
  sim.control({{"failNextOnChain", 1}});
  const auto failed = h.post({{{failed_tag}, {3}}});
  EXPECT_EQ(failed.error(), LedgerError::not_landed(R"(failed on chain: {"InstructionError":[0,{"Custom":99}]})"));
  sim.control({{"advance", 5}});
  const auto page = h.list_posts_at_tag(failed_tag, std::nullopt, 500);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->posts.empty());
  ASSERT_TRUE(page->cursor.has_value());
  // The failed transaction still moves the cursor, to its signature with instruction 0xFFFF.
  EXPECT_EQ(page->cursor->instruction, 0xFFFF);
  // Fetching the failed transaction finds it but yields no posts.
  EXPECT_EQ(h.fetch_transaction(failed_tag, page->cursor->signature), FetchResult::found({}));
}

TEST_F(EndToEnd, ConfirmedEntriesWaitForFinality) {
  const Address tag = filled(0xE1);
  const LedgerHandle h = ledger();
  const auto first = h.post({{{tag}, {1}}});
  ASSERT_TRUE(first);

  // A second transaction that is only confirmed when the listing is read: the chain now moves on
  // only when told to.
  sim.control({{"autoAdvance", false}, {"confirmedInListings", true}});
  auto sender = client(kPostProgram, true);
  // The second transaction is built and sent by hand from the latest blockhash instead of through
  // h.post.
  const auto blockhash = latest_blockhash(sender);
  ASSERT_TRUE(blockhash);
  const auto m = *compile_post_message(payer.public_key(), kPostProgram, {{{tag}, {2}}});
  const Bytes message = *encode_legacy_message(m, m.header, *blockhash);
  const Signature sig = payer.sign(message);
  ASSERT_TRUE(send_transaction(sender, *encode_legacy_transaction({sig}, message)));
  sim.control({{"advance", 1}});

  auto page = h.list_posts_at_tag(tag, std::nullopt, 500);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->posts.size(), 1u);
  // The cursor stops at the first transaction, so the second, not yet final, is listed again on a
  // later read.
  EXPECT_EQ(page->cursor, (Pos{first->slot, first->signature, 0xFFFF}));

  sim.control({{"advance", 2}});
  // After two more slots, reading from the saved cursor returns only the second post.
  page = h.list_posts_at_tag(tag, page->cursor, 500);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->posts.size(), 1u);
  EXPECT_EQ(page->posts[0].pos.signature, sig);
  EXPECT_EQ(page->posts[0].data, Bytes{2});
}

}  // namespace
}  // namespace tessary::chain
