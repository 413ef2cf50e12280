/*
 * Checks the posting path: parsing latest_blockhash and signature_status replies, and rpc_post
 * building a signed post transaction, sending it, polling until finalized, resending at intervals
 * and timing out. It also checks that rpc_post_room reports the largest data that still fits. Node
 * is the scripted node behind each Posting test. The fake clock and sleeper in TestClient make
 * poll and resend timing exact, so counts of sends, polls and sleeps can be asserted.
 */
#include <gtest/gtest.h>

#include <deque>

#include "chain/posting.hpp"
#include "crypto/ed25519.hpp"
#include "tests/chain/chain_fixture.hpp"

namespace tessary::chain {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// A node that echoes each sent transaction's signature and reports the queued statuses in turn
// (the last one repeats).
struct Node {
  // Every transaction the client sends, decoded from base64, refused sends included.
  std::vector<Bytes> sent;
  std::deque<json> statuses{finalized_status(77)};
  // send_error fails only the first send; failing_resends fails that many later sends with an HTTP
  // 503 transport error.
  std::optional<RpcError> send_error;
  int failing_resends = 0;

  Handler handler() {
    return [this](const Call& c) -> Result<json, RpcError> {
      if (c.method == "getLatestBlockhash") return json{{"value", {{"blockhash", address_text(filled(0x44))}}}};
      if (c.method == "sendTransaction") {
        const Bytes tx = *base64_decode(c.params[0].get<std::string>());
        sent.push_back(tx);
        if (send_error && sent.size() == 1) return unexpected(*send_error);
        if (sent.size() > 1 && failing_resends > 0) {
          --failing_resends;
          return unexpected(RpcError::transport("HTTP status 503"));
        }
        // Returns the transaction's own first signature, which the client compares with the one it
        // signed.
        return signature_text(first_signature(tx));
      }
      if (c.method == "getSignatureStatuses") {
        json s = statuses.front();
        // The last queued status is never removed, so a single entry is reported on every poll.
        if (statuses.size() > 1) statuses.pop_front();
        return s;
      }
      return unexpected(RpcError::rpc(-32601, "Method not found"));
    };
  }
};

TEST(Blockhash, RepliesAndTheirFaults) {
  const std::pair<json, Result<Address, LedgerError>> rows[] = {
      {{{"value", {{"blockhash", address_text(filled(9))}}}}, filled(9)},
      {{{"value", {{"blockhash", 9}}}}, unexpected(LedgerError::malformed("getLatestBlockhash has no blockhash"))},
      {{{"value", nullptr}}, unexpected(LedgerError::malformed("getLatestBlockhash has no blockhash"))},
      {{{"value", {{"blockhash", "0"}}}}, unexpected(LedgerError::malformed("blockhash: not base58"))},
      {{{"value", {{"blockhash", "1111"}}}}, unexpected(LedgerError::malformed("blockhash: not 32 bytes"))},
  };
  for (const auto& [reply, expected] : rows) {
    TestClient t(kProgram, [&](const Call&) -> Result<json, RpcError> { return reply; });
    EXPECT_EQ(latest_blockhash(t.client), expected) << reply;
    // Every blockhash request asks for confirmed commitment.
    EXPECT_EQ(t.transport->calls.at(0).params, json::parse(R"([{"commitment":"confirmed"}])"));
  }
}

TEST(SignatureStatusReply, Fields) {
  const auto malformed = [](const char* text) {
    return Result<std::optional<SignatureStatus>, LedgerError>(unexpected(LedgerError::malformed(text)));
  };
  // A null status means not yet seen. A finalized status without err gives no error, and an err
  // object is kept as JSON.
  const std::optional<SignatureStatus> none;
  const std::pair<json, Result<std::optional<SignatureStatus>, LedgerError>> rows[] = {
      {status_value(nullptr), none},
      {status_value({{"slot", 5}, {"confirmationStatus", "confirmed"}, {"err", nullptr}}),
       std::optional{SignatureStatus{5, false, std::nullopt}}},
      {status_value({{"slot", 5}, {"confirmationStatus", "finalized"}}), std::optional{SignatureStatus{5, true, std::nullopt}}},
      {status_value({{"slot", 5}, {"confirmationStatus", "processed"}, {"err", {{"E", 1}}}}),
       std::optional{SignatureStatus{5, false, json{{"E", 1}}}}},
      {json{{"value", 3}}, malformed("getSignatureStatuses has no value list")},
      {json::object(), malformed("getSignatureStatuses has no value list")},
      {json{{"value", json::array()}}, malformed("getSignatureStatuses value list is empty")},
      {status_value({{"confirmationStatus", "finalized"}}), malformed("status has no slot")},
      {status_value({{"slot", -1}, {"confirmationStatus", "finalized"}}), malformed("status has no slot")},
      {status_value({{"slot", 5}}), malformed("status has no confirmationStatus")},
  };
  for (const auto& [reply, expected] : rows) {
    TestClient t(kProgram, [&](const Call&) -> Result<json, RpcError> { return reply; });
    EXPECT_EQ(signature_status(t.client, Signature{}, false), expected) << reply;
  }
}

struct Posting : ::testing::Test {
  Node node;
  TestClient t{kProgram, node.handler()};
  crypto::PayerKeypair payer = keypair(0x21);

  // One instruction at kTag carrying `length` data bytes of 0x5C.
  std::vector<PostInstruction> post_of(std::size_t length) { return {{{kTag}, Bytes(length, 0x5C)}}; }
};

TEST_F(Posting, FinalizedAfterConfirmedPolls) {
  node.statuses = {status_value(nullptr), status_value({{"slot", 70}, {"confirmationStatus", "confirmed"}}),
                   finalized_status(71)};
  const auto got = rpc_post(t.client, payer, post_of(10));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(got->signature, first_signature(node.sent[0]));
  EXPECT_EQ(got->slot, 71u);
  // Three polls (unseen, confirmed, then finalized at 71) with a 500 ms sleep between each, two
  // sleeps in all.
  EXPECT_EQ(t.sleeper.slept, (std::vector<milliseconds>{milliseconds(500), milliseconds(500)}));

  const auto& send = t.transport->calls.at(1);
  EXPECT_EQ(send.method, "sendTransaction");
  EXPECT_EQ(send.params[1], json::parse(R"({"encoding":"base64","preflightCommitment":"confirmed","skipPreflight":false})"));
  // The calls run getLatestBlockhash, sendTransaction, then getSignatureStatuses for the one
  // signature, without history search.
  EXPECT_EQ(t.transport->calls.at(2).params,
            json::array({json::array({signature_text(got->signature)}), {{"searchTransactionHistory", false}}}));
  // The one signature verifies over the message that follows it.
  const auto message = signed_message_bytes(node.sent[0]);
  EXPECT_TRUE(crypto::ed25519_verify(payer.public_key(), *message, got->signature));
}

TEST_F(Posting, LegacyUpTo1167ThenV1UpTo4032) {
  struct Row {
    std::size_t data;
    bool v1_enabled;
    std::optional<TransactionVersion> sent_as;  // none: refused
    std::size_t tx_size;
    std::string_view error;
  };
  // Legacy overhead is 203 bytes, so 1029 data bytes make exactly 1232, the legacy cap. At 1030 a
  // v1 transaction is needed, with 215 bytes of overhead (151 + 64), so 3881 makes exactly 4096
  // and 3882 is refused. Without v1, 1030 is refused at its legacy size.
  const Row rows[] = {
      {1029, true, TransactionVersion::Legacy, 1232, ""},
      {1029, false, TransactionVersion::Legacy, 1232, ""},
      {1030, true, TransactionVersion::V1, 1030 + 151 + 64, ""},
      {1030, false, std::nullopt, 0,
       "post of 1233 bytes does not fit in a legacy transaction (limit 1232) and v1 is not enabled"},
      {3881, true, TransactionVersion::V1, 4096, ""},
      {3882, true, std::nullopt, 0, "post of 4097 bytes does not fit in a v1 transaction (limit 4096)"},
  };
  for (const auto& r : rows) {
    // sent is cleared for each row, so each row's single send is checked alone.
    node.sent.clear();
    t.client.v1_enabled = r.v1_enabled;
    const auto got = rpc_post(t.client, payer, post_of(r.data));
    if (!r.sent_as) {
      ASSERT_FALSE(got) << r.data;
      EXPECT_EQ(got.error(), LedgerError::invalid_request(std::string(r.error)));
      EXPECT_TRUE(node.sent.empty());
      continue;
    }
    ASSERT_TRUE(got) << r.data << ": " << got.error().text();
    ASSERT_EQ(node.sent.size(), 1u);
    EXPECT_EQ(node.sent[0].size(), r.tx_size) << r.data;
    const auto parsed = parse_transaction(node.sent[0]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, *r.sent_as) << r.data;
    EXPECT_EQ(parsed->instructions.at(0).data.size(), r.data);
  }
}

TEST_F(Posting, RoomMatchesWhatPosts) {
  EXPECT_EQ(rpc_post_room(t.client, payer.public_key()), 3881u);
  EXPECT_EQ(rpc_post_room(t.client, payer.public_key()), 3881u);
  t.client.v1_enabled = false;
  EXPECT_EQ(rpc_post_room(t.client, payer.public_key()), 1029u);
  // The room is worked out locally, and no RPC call is made.
  EXPECT_TRUE(t.transport->calls.empty());
  // The dummy tag steps aside for the payer and the program, whichever of the four they take.
  for (std::uint8_t p = 0; p < 4; ++p) {
    for (std::uint8_t q = 0; q < 4; ++q) {
      if (p == q) continue;
      t.client.program = filled(q);
      t.client.v1_enabled = true;
      // With payer and program on any two of the four distinct fill values, the room stays 3881.
      EXPECT_EQ(rpc_post_room(t.client, filled(p)), 3881u) << int(p) << " " << int(q);
    }
  }
}

TEST_F(Posting, RefusalsBeforeAnythingIsSent) {
  EXPECT_EQ(rpc_post(t.client, payer, {}).error(), LedgerError::invalid_request("no instructions"));
  EXPECT_EQ(rpc_post(t.client, payer, {{{kTag}, {}}}).error(), LedgerError::invalid_request("empty data"));
  // Both refusals come before any call, even the blockhash request.
  EXPECT_TRUE(t.transport->calls.empty());
}

TEST_F(Posting, NodeRejectionFailureOnChainAndAnotherSignature) {
  // A node rejection of the first send becomes not_landed carrying the RPC code and message, while
  // a transport failure below becomes unavailable.
  node.send_error = RpcError::rpc(-32002, "Transaction simulation failed: Blockhash not found");
  EXPECT_EQ(rpc_post(t.client, payer, post_of(5)).error(),
            LedgerError::not_landed("rejected by the node (-32002): Transaction simulation failed: Blockhash not found"));

  // node is assigned a fresh value in place, so the handler already held by t still points at it.
  node = Node{};
  node.send_error = RpcError::transport("connection failed");
  EXPECT_EQ(rpc_post(t.client, payer, post_of(5)).error(), LedgerError::unavailable("connection failed"));

  node = Node{};
  // An err on a status that is only confirmed already ends the post as failed on chain, with the
  // err printed as compact JSON.
  node.statuses = {status_value({{"slot", 9}, {"confirmationStatus", "confirmed"}, {"err", {{"InstructionError", {0, {{"Custom", 1}}}}}}})};
  EXPECT_EQ(rpc_post(t.client, payer, post_of(5)).error(),
            LedgerError::not_landed(R"(failed on chain: {"InstructionError":[0,{"Custom":1}]})"));

  // Every send answers with a default Signature's text rather than the signed one, which is
  // refused as malformed.
  t.transport->handler = [](const Call& c) -> Result<json, RpcError> {
    if (c.method == "getLatestBlockhash") return json{{"value", {{"blockhash", address_text(filled(0x44))}}}};
    return signature_text(Signature{});
  };
  EXPECT_EQ(rpc_post(t.client, payer, post_of(5)).error(),
            LedgerError::malformed("sendTransaction returned a different signature"));
}

TEST_F(Posting, NeverReportedResentEveryFourSecondsThenTimesOut) {
  node.statuses = {status_value(nullptr)};
  const auto got = rpc_post(t.client, payer, post_of(5));
  EXPECT_EQ(got.error(), LedgerError::not_landed("not finalized in time; it may still land, so read before sending again"));
  // Sent at 0 s, again at 4, 8, ..., 88 s; polled every half second from 0 to 90 s.
  EXPECT_EQ(node.sent.size(), 23u);
  EXPECT_EQ(t.transport->count("getSignatureStatuses"), 181u);
  // Every resend carries the identical transaction.
  for (const auto& tx : node.sent) EXPECT_EQ(tx, node.sent[0]);
}

TEST_F(Posting, FailedResendClearsTheGiveUpMark) {
  // A zero resend interval resends on every poll: the first send succeeds, the next two fail with
  // 503, and the third poll finds it finalized, three sends in all.
  t.client.resend_interval = std::chrono::milliseconds(0);
  node.failing_resends = 2;
  node.statuses = {status_value(nullptr), status_value(nullptr), finalized_status(12)};
  const auto got = rpc_post(t.client, payer, post_of(5));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(node.sent.size(), 3u);
  // Each failed resend calls reset_give_up once, so two failures give two resets.
  EXPECT_EQ(t.transport->resets, 2);
}

TEST_F(Posting, StatusFailureEndsTheWait) {
  // A malformed status reply ends the wait at once with that error instead of being polled again.
  node.statuses = {json{{"value", json::array()}}};
  EXPECT_EQ(rpc_post(t.client, payer, post_of(5)).error(),
            LedgerError::malformed("getSignatureStatuses value list is empty"));
}

}  // namespace
}  // namespace tessary::chain
