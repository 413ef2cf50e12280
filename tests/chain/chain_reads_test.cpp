/*
 * Tests the RPC-backed chain reads (current slot, block time, reading one transaction and fetching
 * one) against a TestClient. The client's transport answers through a replaceable handler and
 * records every call, so each test checks both the parsed result and the exact method and params
 * sent. Reply tables pin which JSON values are accepted and the exact malformed-reply text of each
 * refusal. The Mixed fixture builds one signed legacy transaction whose instructions differ in
 * program and tag, so the filtering in read_transaction can be seen in which instruction indexes
 * come back as posts.
 */
#include <gtest/gtest.h>

#include "chain/chain_reads.hpp"
#include "tests/chain/chain_fixture.hpp"

namespace tessary::chain {
namespace {

using namespace testing;

// An address distinct from kTag, used where an instruction must name the program without naming
// the tag.
const Address kOther = filled(0x7B);

// Ignores the call and returns a copy of `result` every time, so one client can be asked
// repeatedly and get the same reply.
Handler answer(json result) {
  return [result](const Call&) -> Result<json, RpcError> { return result; };
}

// Only a JSON integer that fits an unsigned 64-bit value is taken as a slot: negative, fractional,
// string and null replies all give the same malformed error.
TEST(ChainReads, SlotAndBlockTimeReplies) {
  struct Row {
    json reply;
    std::optional<std::uint64_t> slot;  // none: refused
  };
  const Row slots[] = {{7, 7}, {-1, std::nullopt}, {1.5, std::nullopt}, {"7", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& r : slots) {
    TestClient t(kProgram, answer(r.reply));
    const auto got = rpc_current_slot(t.client);
    if (r.slot) {
      EXPECT_EQ(got, *r.slot);
    } else {
      EXPECT_EQ(got.error(), LedgerError::malformed("getSlot is not an integer")) << r.reply;
    }
    // calls.at(0) throws if nothing was recorded, so this also proves that a refused reply was
    // still fetched, and fetched with finalized commitment.
    EXPECT_EQ(t.transport->calls.at(0).params, json::parse(R"([{"commitment":"finalized"}])"));
  }

  struct TimeRow {
    json reply;
    Result<std::optional<std::int64_t>, LedgerError> expected;
  };
  // One error value shared by every row whose blockTime is not an acceptable integer.
  const auto refused = unexpected(LedgerError::malformed("getBlockTime is not an integer"));
  // Null means no time is known and gives an empty optional rather than an error; negatives pass
  // because the time is signed, while 2^63 is one past the int64 range and is refused like a
  // fraction or a string.
  const TimeRow times[] = {
      {nullptr, std::optional<std::int64_t>{}},
      {1700000000, std::optional<std::int64_t>{1700000000}},
      {-5, std::optional<std::int64_t>{-5}},
      {1.5, refused},
      {json(std::uint64_t{1} << 63), refused},
      {"1", refused},
  };
  for (const auto& r : times) {
    TestClient t(kProgram, answer(r.reply));
    EXPECT_EQ(rpc_block_time(t.client, 42), r.expected) << r.reply;
    // getBlockTime is sent the bare slot with no commitment object, unlike getSlot.
    EXPECT_EQ(t.transport->calls.at(0).params, json::array({42}));
  }
}

// An RPC error reply becomes unavailable with "rpc error <code>: <message>"; a transport error
// keeps its own text after the "ledger unavailable: " prefix.
TEST(ChainReads, RpcFailuresPassThroughTheTransportMapping) {
  TestClient t(kProgram, [](const Call&) -> Result<json, RpcError> { return unexpected(RpcError::rpc(-32004, "nope")); });
  EXPECT_EQ(rpc_current_slot(t.client).error(), LedgerError::unavailable("rpc error -32004: nope"));
  // Swapping the handler on the live transport lets the same client serve a second failure case.
  t.transport->handler = [](const Call&) -> Result<json, RpcError> {
    return unexpected(RpcError::transport("connection failed"));
  };
  EXPECT_EQ(rpc_block_time(t.client, 1).error().text(), "ledger unavailable: connection failed");
}

// A transaction whose instructions exercise every way of naming (or not naming) the tag.
struct Mixed {
  // The payer is both the fee payer given to compile_message and the signer, so the
  // first-signature check in read_transaction passes.
  crypto::PayerKeypair payer = keypair(0x31);
  // Assigned inside tx's initializer; it is declared before tx, and members initialise in
  // declaration order, so it already exists when the lambda writes it.
  Signature sig{};
  Bytes tx = [this] {
    // 0: program, tag        -> post
    // 1: program, other tag  -> no post
    // 2: program, tag twice  -> post
    // Instructions of another program come from a general compile below.
    const Address other_program = filled(0x55);
    // Positions in this list are instruction indexes: 0 and 3 run kProgram with kTag among their
    // accounts, 1 runs kProgram with only kOther, and 2 runs other_program, so only indexes 0 and
    // 3 should become posts.
    const auto m = compile_message(payer.public_key(), {
                                                           {kProgram, {{false, false, kTag}}, {0xA0}},
                                                           {kProgram, {{false, false, kOther}}, {0xA1}},
                                                           {other_program, {{false, false, kTag}}, {0xA2}},
                                                           {kProgram, {{false, false, kOther}, {false, false, kTag}}, {0xA3}},
                                                       });
    // The signature covers exactly these message bytes; encode_legacy_transaction then puts the
    // signature list in front of them.
    const Bytes message = *encode_legacy_message(*m, m->header, filled(0x44));
    sig = payer.sign(message);
    return *encode_legacy_transaction({sig}, message);
  }();
};

// Posts carry slot, signature and instruction index as their position; every post of one
// transaction shares its signer and the block time given by transaction_reply.
TEST(ReadTransaction, PostsOnlyFromTheProgramAtTheTag) {
  Mixed m;
  TestClient t(kProgram, answer(transaction_reply(m.tx, 100)));
  // The result has three outcomes: an error for a refused reply, an empty optional when the
  // transaction is absent, or the list of posts. The last argument is the slot the transaction is
  // expected at; nullopt skips that check.
  const auto got = read_transaction(t.client, kTag, m.sig, 100);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  const auto& posts = **got;
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].pos, (Pos{100, m.sig, 0}));
  EXPECT_EQ(posts[0].data, Bytes{0xA0});
  EXPECT_EQ(posts[1].pos, (Pos{100, m.sig, 3}));
  EXPECT_EQ(posts[1].data, Bytes{0xA3});
  for (const auto& p : posts) {
    EXPECT_EQ(p.signer, m.payer.public_key());
    EXPECT_EQ(p.block_time, 1700000100);
  }
  EXPECT_EQ(t.transport->calls.at(0).method, "getTransaction");
  // Asks for finalized commitment, base64 encoding and version 1 as the highest supported, so v0
  // messages are returned too.
  EXPECT_EQ(t.transport->calls.at(0).params,
            json::array({signature_text(m.sig), {{"commitment", "finalized"},
                                                 {"encoding", "base64"},
                                                 {"maxSupportedTransactionVersion", 1}}}));
}

// Each row changes one thing in an otherwise good reply and pins the one malformed text it must
// produce.
TEST(ReadTransaction, RefusedReplies) {
  Mixed m;
  const auto other = keypair(0x32);
  const json good = transaction_reply(m.tx, 100);

  // The same message signed by a key that is not its fee payer.
  Bytes forged = m.tx;
  {
    // A one-signature transaction starts with the count byte 1 followed by the first signature, so
    // copying at offset 1 replaces it while the message stays the same.
    const auto message = *signed_message_bytes(m.tx);
    const Signature s = other.sign(message);
    std::copy(s.begin(), s.end(), forged.begin() + 1);
  }
  // Any change to the signed bytes.
  Bytes bad_program = m.tx;
  bad_program[bad_program.size() - 4] = 40;

  // Copies the good reply and overwrites the value at one JSON pointer.
  const auto with = [&](const char* pointer, json value) {
    json j = good;
    j[json::json_pointer(pointer)] = std::move(value);
    return j;
  };
  // Copies the good reply and erases `key` under `parent`; the empty pointer "" is the root.
  const auto without = [&](const char* parent, const char* key) {
    json j = good;
    j[json::json_pointer(parent)].erase(key);
    return j;
  };
  struct Row {
    json reply;
    std::string_view error;
    Signature asked;
  };
  // One flipped bit gives a different signature of the right size, so only the comparison with the
  // asked signature can catch it.
  Signature wrong = m.sig;
  wrong[0] ^= 1;
  // Notable rows: slot -1 counts as no slot; slot 101 against the asked 100 is a mismatch; meta as
  // a string counts as no meta; the err key must be present; empty base64 decodes to an empty
  // transaction; the forged row asks for forged's own first signature, so the asked-signature
  // check passes and verification is what fails.
  const Row rows[] = {
      {without("", "slot"), "transaction has no slot", m.sig},
      {with("/slot", -1), "transaction has no slot", m.sig},
      {with("/slot", 101), "transaction slot differs from the signature list", m.sig},
      {without("", "meta"), "transaction has no meta", m.sig},
      {with("/meta", "x"), "transaction has no meta", m.sig},
      {without("/meta", "err"), "meta has no err field", m.sig},
      {with("/blockTime", 1.5), "blockTime is not an integer", m.sig},
      {with("/transaction", "x"), "transaction is not a base64 pair", m.sig},
      {with("/transaction/0", 5), "transaction is not a base64 pair", m.sig},
      {with("/transaction/1", "base58"), "transaction is not base64", m.sig},
      {with("/transaction/0", "!!!!"), "transaction is not valid base64", m.sig},
      {with("/transaction/0", ""), "transaction: empty transaction", m.sig},
      {good, "transaction signature differs from the one asked for", wrong},
      {with("/transaction/0", base64_encode(forged)), "the first signature does not verify under the fee payer",
       first_signature(forged)},
      {with("/meta/loadedAddresses/writable", 3), "loadedAddresses is not a list", m.sig},
      {with("/meta/loadedAddresses/readonly", json::array({3})), "loaded address is not a string", m.sig},
      {with("/meta/loadedAddresses/readonly", json::array({"0"})), "loaded address: not base58", m.sig},
      {with("/meta/loadedAddresses/writable", json::array({"1111"})), "loaded address: not 32 bytes", m.sig},
      {with("/transaction/0", base64_encode(bad_program)), "the first signature does not verify under the fee payer",
       m.sig},
  };
  for (const auto& r : rows) {
    TestClient t(kProgram, answer(r.reply));
    const auto got = read_transaction(t.client, kTag, r.asked, 100);
    // Stops the test if the reply was wrongly accepted, so error() below is only reached on an
    // error result.
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error(), LedgerError::malformed(std::string(r.error))) << r.reply.dump();
  }
}

// Index faults need a correctly signed transaction around them.
TEST(ReadTransaction, MissingAccountsOfAnInstruction) {
  const auto payer = keypair(0x31);
  // Re-encodes and re-signs each variant, so the signature check always passes and only the
  // instruction indexes can be refused.
  const auto sign = [&](CompiledMessage m) {
    const Bytes message = *encode_legacy_message(m, m.header, filled(0x44));
    const Signature sig = payer.sign(message);
    return std::pair{*encode_legacy_transaction({sig}, message), sig};
  };
  // The post message is appended to with raw indexes, building instructions that compile would
  // never produce.
  CompiledMessage m = *compile_post_message(payer.public_key(), kProgram, {{{kTag}, {1}}});
  // Program index 9 lies past the account keys, so the program itself cannot be resolved.
  m.instructions.push_back({9, {1}, {2}});
  const auto [bad_program, sig1] = sign(m);
  // Here the program index resolves and is read as this program's instruction, so its account
  // index 9 is what fails.
  m.instructions.back() = {2, {1, 9}, {2}};
  const auto [bad_account, sig2] = sign(m);
  m.instructions.back() = {1, {9}, {2}};  // another program: its accounts are never looked at
  const auto [foreign, sig3] = sign(m);

  TestClient t(kProgram, answer(transaction_reply(bad_program, 5)));
  EXPECT_EQ(read_transaction(t.client, kTag, sig1, 5).error().message, "instruction names a missing program account");
  t.transport->handler = answer(transaction_reply(bad_account, 5));
  EXPECT_EQ(read_transaction(t.client, kTag, sig2, 5).error().message, "instruction names a missing account");
  t.transport->handler = answer(transaction_reply(foreign, 5));
  const auto got = read_transaction(t.client, kTag, sig3, 5);
  ASSERT_TRUE(got) << got.error().text();
  // Only the post instruction yields a post; the instruction of the other program is skipped
  // without checking its accounts.
  EXPECT_EQ((*got)->size(), 1u);
}

TEST(ReadTransaction, FailedAbsentAndTimelessTransactions) {
  Mixed m;
  // The third argument is the meta err value; any non-null err makes the transaction failed, read
  // as found with no posts rather than refused.
  TestClient t(kProgram, answer(transaction_reply(m.tx, 100, json{{"InstructionError", {0, "Custom"}}})));
  auto got = read_transaction(t.client, kTag, m.sig, 100);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*got)->empty());

  // A null getTransaction reply is an absent transaction: success holding an empty optional.
  t.transport->handler = answer(nullptr);
  got = read_transaction(t.client, kTag, m.sig, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());

  // A reply without blockTime and without loadedAddresses is still read, with block_time left
  // empty.
  json timeless = transaction_reply(m.tx, 100);
  timeless.erase("blockTime");
  timeless["meta"].erase("loadedAddresses");
  t.transport->handler = answer(timeless);
  got = read_transaction(t.client, kTag, m.sig, std::nullopt);
  ASSERT_TRUE(got && got->has_value());
  ASSERT_EQ((*got)->size(), 2u);
  EXPECT_EQ((*got)->front().block_time, std::nullopt);
}

TEST(ReadTransaction, TagReachedThroughLoadedAddresses) {
  // A v0 message with one static key besides the payer; the tag is the first loaded read-only
  // address (account index 3 after payer, program and one writable loaded address).
  const auto payer = keypair(0x41);
  // Legacy layout in v0 form: version byte, header of one required signature, no read-only signed
  // keys and one read-only unsigned key, then a count of 2 static keys.
  Bytes message = {kV0VersionByte, 1, 0, 1, 2};
  append(message, payer.public_key());
  append(message, kProgram);
  // 32 bytes at the recent blockhash position of the message.
  append(message, filled(0x44));
  // One instruction: program index 1, two accounts at indexes 0 and 3, then two data bytes.
  append(message, Bytes{1, 1, 2, 0, 3, 2, 0xCA, 0xFE});
  append(message, Bytes{1});  // one lookup table, not read
  append(message, filled(0x66));
  // The lookup table loads one writable and one read-only address, each at table index 0; loaded
  // addresses are numbered after the static keys, writable first.
  append(message, Bytes{1, 0, 1, 0});
  const Signature sig = payer.sign(message);
  // Compact count of one signature, the signature, then the message it covers.
  Bytes tx = {1};
  append(tx, sig);
  append(tx, message);

  json reply = transaction_reply(tx, 9);
  // The reader takes these loaded addresses from the reply instead of reading the lookup table, so
  // the read-only entry becomes account index 3.
  reply["meta"]["loadedAddresses"] = {{"writable", {address_text(kOther)}}, {"readonly", {address_text(kTag)}}};
  TestClient t(kProgram, answer(reply));
  const auto got = read_transaction(t.client, kTag, sig, 9);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ((*got)->size(), 1u);
  EXPECT_EQ((*got)->front().data, (Bytes{0xCA, 0xFE}));

  // Without the loaded addresses the same indexes name nothing.
  reply["meta"].erase("loadedAddresses");
  t.transport->handler = answer(reply);
  // Without them there are only two static keys, so index 3 names nothing.
  EXPECT_EQ(read_transaction(t.client, kTag, sig, 9).error().message, "instruction names a missing account");
}

// Found gives the posts; a failed transaction at any slot gives found with no posts; a null
// getTransaction falls back to a status query, where null means unknown and any status means
// pending.
TEST(FetchTransaction, FoundPendingUnknown) {
  Mixed m;
  TestClient t(kProgram, answer(transaction_reply(m.tx, 100)));
  auto got = rpc_fetch_transaction(t.client, kTag, m.sig);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, FetchResult::Kind::Found);
  EXPECT_EQ(got->posts.size(), 2u);

  // A slot other than the listing's is fine here: nothing lists it.
  t.transport->handler = answer(transaction_reply(m.tx, 101, json{{"err", 1}}));
  got = rpc_fetch_transaction(t.client, kTag, m.sig);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, FetchResult::found({}));

  // Captured by reference, so assigning to status changes the next status reply without replacing
  // the handler.
  json status = nullptr;
  t.transport->handler = [&status](const Call& c) -> Result<json, RpcError> {
    if (c.method == "getTransaction") return json(nullptr);
    return status_value(status);
  };
  got = rpc_fetch_transaction(t.client, kTag, m.sig);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, FetchResult::unknown());
  // The status query is the last call; it sends a one-element list of signature texts and asks to
  // search history.
  EXPECT_EQ(t.transport->calls.back().params,
            json::array({json::array({signature_text(m.sig)}), {{"searchTransactionHistory", true}}}));
  // Even a processed status that carries an err maps to pending, not unknown.
  status = {{"slot", 3}, {"confirmationStatus", "processed"}, {"err", {{"x", 1}}}};
  got = rpc_fetch_transaction(t.client, kTag, m.sig);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, FetchResult::pending());
}

}  // namespace
}  // namespace tessary::chain
