/*
 * Checks the identity program support: decoding an identity account laid out at fixed byte
 * offsets, reading it with getAccountInfo through a scripted transport, how its refusals appear
 * through IdentitySource, and the bytes, key order and signatures of create and add-device
 * transactions. account_bytes writes every field the decoder reads at its offset, so each decoded
 * value can be compared with a known number. The ChainIdentity fixture answers every RPC call with
 * whatever JSON is in `value`, so each test sets `value` before it reads.
 */
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "chain/identity_program.hpp"
#include "chain/services.hpp"
#include "crypto/ed25519.hpp"
#include "tests/chain/chain_fixture.hpp"

namespace tessary::chain {
namespace {

using namespace testing;

const Address kWallet = filled(0x91);
const Address kDevice = filled(0x92);

// Writes v little-endian into the eight bytes from `at`, so put_u64(b, 68, 7) sets b[68] to 7 and
// b[69] to b[75] to zero; nothing checks bounds, so callers keep at + 8 within the buffer.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An account as the program would hold it, with `n` entries.
Bytes account_bytes(const Address& wallet, std::uint8_t bump, std::size_t n, std::uint8_t kind = 0) {
  // The buffer starts zeroed, so every byte not set below decodes as zero, and its length is
  // exactly header plus n entries, the length the decoder checks against the count byte at 165.
  Bytes b(kIdentityHeaderSize + kIdentityEntrySize * n, 0);
  // Layout version 1; the Refusals rows show that 2 is refused.
  b[0] = 1;
  b[1] = bump;
  b[2] = kind;
  // The 32-byte wallet fills offsets 4 to 35, so the field read as field_36 starts right after it
  // and 0xE1 lands at its index 4.
  std::copy(wallet.begin(), wallet.end(), b.begin() + 4);
  b[40] = 0xE1;  // inside the carried field at 36
  // Offsets 68, 76 and 84 hold seq, updated_slot and field_84, which DecodesHeaderAndEntries reads
  // back as 7, 1234 and 99.
  put_u64(b, 68, 7);
  put_u64(b, 76, 1234);
  put_u64(b, 84, 99);
  b[92] = 5;
  b[133] = 0xE2;
  // The entry count is a single byte, so n = 17 still fits here, and Refusals can reach the
  // sixteen-entry limit instead of a length error.
  b[165] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each entry has a key whose first byte is 0xD0 + i, u64s at 32, 40 and 48, and a byte at 56;
    // for i = 1 that is a key starting 0xD1, then 101, 201, 300 and 1, the DeviceEntry checked
    // below.
    const std::size_t at = kIdentityHeaderSize + kIdentityEntrySize * i;
    b[at] = static_cast<std::uint8_t>(0xD0 + i);
    put_u64(b, at + 32, 100 + i);
    put_u64(b, at + 40, 200 + i);
    put_u64(b, at + 48, i == 1 ? 300 : 0);
    b[at + 56] = static_cast<std::uint8_t>(i);
  }
  return b;
}

TEST(IdentityAccountLayout, DecodesHeaderAndEntries) {
  const auto a = decode_identity_account(account_bytes(kWallet, 250, 2, 1));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->bump, 250);
  EXPECT_EQ(a->kind, IdentityKind::Bot);
  EXPECT_EQ(a->wallet, kWallet);
  EXPECT_EQ(a->field_36[4], 0xE1);
  EXPECT_EQ(a->seq, 7u);
  EXPECT_EQ(a->updated_slot, 1234u);
  EXPECT_EQ(a->field_84, 99u);
  EXPECT_EQ(a->field_92, 5u);
  EXPECT_EQ(a->field_133[0], 0xE2);
  ASSERT_EQ(a->devices.size(), 2u);
  Address key1{};
  key1[0] = 0xD1;
  // Only entry 1 carries the 300 at offset 48, so this also checks that the third u64 is read per
  // entry.
  EXPECT_EQ(a->devices[1], (DeviceEntry{key1, 101, 201, 300, 1}));
}

TEST(IdentityAccountLayout, Refusals) {
  Bytes seventeen = account_bytes(kWallet, 1, 17);
  Bytes wrong_version = account_bytes(kWallet, 1, 0);
  wrong_version[0] = 2;
  Bytes count_one = account_bytes(kWallet, 1, 0);
  count_one[165] = 1;
  // Each row fails with its own message: the empty and 165-byte inputs end before the count byte
  // at 165, version 2 is unknown, count 1 with no entry bytes breaks the length rule, 17 entries
  // exceed the cap, and kind 2 is neither Person nor Bot.
  const std::pair<Bytes, std::string_view> rows[] = {
      {{}, "identity record is shorter than its layout"},
      {wrong_version, "identity record has an unknown layout version"},
      {Bytes(165, 1), "identity record is shorter than its layout"},
      {seventeen, "identity record holds more than sixteen entries"},
      {count_one, "identity record length does not match its entry count"},
      {account_bytes(kWallet, 1, 1, 2), "identity record has an unknown kind"},
  };
  for (const auto& [bytes, error] : rows) {
    EXPECT_EQ(decode_identity_account(bytes).error(), LedgerError::malformed(std::string(error))) << error;
  }
  // Zero entries and exactly sixteen entries are both accepted, on either side of the cap.
  const auto empty = decode_identity_account(account_bytes(kWallet, 1, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->devices.empty());
  EXPECT_TRUE(decode_identity_account(account_bytes(kWallet, 1, 16)));
}

// Every call gets `value` wrapped in a context at slot 1, whatever its method. bump is the
// canonical bump of the wallet's record address, which the reader checks the account against.
struct ChainIdentity : ::testing::Test {
  json value = nullptr;
  TestClient t{kIdentityProgram, [this](const Call&) -> Result<json, RpcError> {
                 return json{{"context", {{"slot", 1}}}, {"value", value}};
               }};
  std::uint8_t bump = record_address(kIdentityProgram, kWallet)->second;

  // Builds a getAccountInfo value: the owner as address text, the data as a base64 pair, and one
  // lamport.
  static json account(const Address& owner, BytesView data) {
    return {{"owner", address_text(owner)}, {"data", {base64_encode(data), "base64"}}, {"lamports", 1}};
  }
};

TEST_F(ChainIdentity, ReadsTheRecordAtItsAddress) {
  value = account(kIdentityProgram, account_bytes(kWallet, bump, 1));
  const auto got = read_identity_account(t.client, kWallet);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->devices.size(), 1u);
  const auto address = identity_record_address(t.client, kWallet);
  // The read goes to getAccountInfo at the record address derived from the wallet and asks for
  // finalized data in base64. chain_read_identity_record returns the same devices, and kind byte 0
  // reads as Person.
  EXPECT_EQ(t.transport->calls.at(0).method, "getAccountInfo");
  EXPECT_EQ(t.transport->calls.at(0).params,
            json::array({address_text(address->first), {{"commitment", "finalized"}, {"encoding", "base64"}}}));

  const auto record = chain_read_identity_record(t.client, kWallet);
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->wallet, kWallet);
  EXPECT_EQ((*record)->kind, IdentityKind::Person);
  EXPECT_EQ((*record)->devices, (*got)->devices);
}

TEST_F(ChainIdentity, NoRecord) {
  // A null value and an account of the default Address with no data both read as no record, not as
  // an error; the same owner with one byte of data is refused in RefusedAccounts.
  for (const json& v : {json(nullptr), account(Address{}, {})}) {
    value = v;
    const auto got = read_identity_account(t.client, kWallet);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->has_value()) << v;
  }
}

TEST_F(ChainIdentity, RefusedAccounts) {
  json no_owner = account(kIdentityProgram, account_bytes(kWallet, bump, 0));
  no_owner.erase("owner");
  // Replaces the JSON at one pointer path in an otherwise valid account, so each row breaks just
  // one thing.
  const auto with = [&](const char* pointer, json v) {
    json j = account(kIdentityProgram, account_bytes(kWallet, bump, 0));
    j[json::json_pointer(pointer)] = std::move(v);
    return j;
  };
  const std::pair<json, std::string_view> rows[] = {
      {no_owner, "account has no owner"},
      {with("/owner", "0"), "owner: not base58"},
      {with("/owner", "1111"), "owner: not 32 bytes"},
      {with("/data", "AAAA"), "account data is not a base64 pair"},
      {with("/data/1", "base58"), "account data is not base64"},
      {with("/data/0", "A"), "account data is not valid base64"},
      {account(Address{}, Bytes{1}), "the record address is held by an account of another program"},
      {account(filled(0x66), {}), "the record address is held by an account of another program"},
      {account(kIdentityProgram, {}), "identity record is shorter than its layout"},
      {account(kIdentityProgram, account_bytes(filled(0x11), bump, 0)), "the record names another wallet"},
      {account(kIdentityProgram, account_bytes(kWallet, static_cast<std::uint8_t>(bump - 1), 0)),
       "the record's bump is not the canonical one for its address"},
  };
  for (const auto& [v, error] : rows) {
    value = v;
    EXPECT_EQ(read_identity_account(t.client, kWallet).error(), LedgerError::malformed(std::string(error))) << v;
  }
  // A reply with no value key at all is malformed, unlike a null value, which means there is no
  // record.
  t.transport->handler = [](const Call&) -> Result<json, RpcError> { return json{{"context", 1}}; };
  EXPECT_EQ(read_identity_account(t.client, kWallet).error(), LedgerError::malformed("getAccountInfo has no value"));
}

TEST_F(ChainIdentity, ErrorsAsTheIdentitySourceShowsThem) {
  value = account(filled(0x66), {});
  // The no-op deleter lets IdentitySource share the fixture's client without deleting it when the
  // source is destroyed.
  const IdentitySource source(std::shared_ptr<ChainClient>(&t.client, [](ChainClient*) {}));
  auto got = read_identity_record(source, kWallet);
  // A malformed ledger error keeps its text under the "malformed identity record" prefix, while a
  // transport failure becomes IdentityError::unavailable with a ledger-unavailable text.
  EXPECT_EQ(got.error().text(), "malformed identity record: the record address is held by an account of another program");
  t.transport->handler = [](const Call&) -> Result<json, RpcError> {
    return unexpected(RpcError::transport("connection failed"));
  };
  got = read_identity_record(source, kWallet);
  EXPECT_EQ(got.error(), IdentityError::unavailable("ledger unavailable: connection failed"));
  EXPECT_EQ(got.error().text(), "identity source unavailable: ledger unavailable: connection failed");
  const int resets = t.transport->resets;
  // Each reset_identity_rpc_round call reaches the transport's reset_give_up once.
  source.reset_identity_rpc_round();
  EXPECT_EQ(t.transport->resets, resets + 1);
}

TEST(IdentityInstructions, DataBytes) {
  // Create data is tag 0, a kind byte (0 for Person, 1 for Bot), the 32-byte device key, then zero
  // padding to 78 bytes. Add-device data is tag 1 followed by the device key, 33 bytes in all.
  Bytes create = {0, 0};
  append(create, kDevice);
  create.resize(78, 0);
  EXPECT_EQ(encode_create_record(IdentityKind::Person, kDevice), create);
  create[1] = 1;
  EXPECT_EQ(encode_create_record(IdentityKind::Bot, kDevice), create);
  Bytes add = {1};
  append(add, kDevice);
  EXPECT_EQ(encode_add_device(kDevice), add);
}

TEST(IdentityInstructions, CreateTransactionKeyOrderAndLength) {
  const auto payer = keypair(0x01);
  const auto wallet = keypair(0x02);
  const auto ix = create_record_instruction(kIdentityProgram, wallet.public_key(), payer.public_key(),
                                            IdentityKind::Person, kDevice);
  ASSERT_TRUE(ix);
  const Address record = record_address(kIdentityProgram, wallet.public_key())->first;
  const auto tx = build_identity_transaction(payer, wallet, *ix, filled(0x44));
  ASSERT_TRUE(tx) << tx.error().text();
  EXPECT_EQ(tx->first.size(), 411u);  // 1 + 2 x 64 signatures + a 282-byte message
  const auto parsed = parse_transaction(tx->first);
  ASSERT_TRUE(parsed);
  // Keys are payer, wallet, record, Address{} and the program. Instruction accounts {2,1,0,3} name
  // record, wallet, payer and the fourth key in that order, and program_index 4 is the identity
  // program.
  EXPECT_EQ(parsed->account_keys,
            (std::vector<Address>{payer.public_key(), wallet.public_key(), record, Address{}, kIdentityProgram}));
  // Read by Solana's header convention, this is two signers with the second one read-only, and
  // then two read-only unsigned keys.
  EXPECT_EQ(parsed->header, (MessageHeader{2, 1, 2}));
  ASSERT_EQ(parsed->instructions.size(), 1u);
  EXPECT_EQ(parsed->instructions[0].program_index, 4);
  EXPECT_EQ(parsed->instructions[0].accounts, (Bytes{2, 1, 0, 3}));
  EXPECT_EQ(tx->second, parsed->first_signature);
  // Both signatures, in key order, over the one message.
  const auto message = *signed_message_bytes(tx->first);
  // The signatures follow a one-byte count at offset 0, 64 bytes each, in key order.
  const BytesView sigs(tx->first.data() + 1, 128);
  EXPECT_TRUE(crypto::ed25519_verify(payer.public_key(), message, sigs.first(64)));
  EXPECT_TRUE(crypto::ed25519_verify(wallet.public_key(), message, sigs.subspan(64, 64)));

  const auto add = add_device_instruction(kIdentityProgram, wallet.public_key(), payer.public_key(), kDevice);
  ASSERT_TRUE(add);
  // The add-device transaction is 45 bytes shorter than the create one, which is the difference
  // between the 78-byte create data and the 33-byte add data.
  EXPECT_EQ(build_identity_transaction(payer, wallet, *add, filled(0x44))->first.size(), 366u);
}

TEST(IdentityInstructions, WalletThatPaysSignsOnce) {
  const auto wallet = keypair(0x02);
  // When the wallet also pays, its key appears once, giving one signature and header {1,0,2}.
  const auto ix = add_device_instruction(kIdentityProgram, wallet.public_key(), wallet.public_key(), kDevice);
  const auto tx = build_identity_transaction(wallet, wallet, *ix, filled(0x44));
  ASSERT_TRUE(tx);
  EXPECT_EQ(parse_transaction(tx->first)->header, (MessageHeader{1, 0, 2}));
}

TEST(IdentityInstructions, MissingSigner) {
  const auto payer = keypair(0x01);
  const auto ix = add_device_instruction(kIdentityProgram, kWallet, payer.public_key(), kDevice);
  // Every method is answered with a blockhash, so the only call that can succeed is
  // getLatestBlockhash; the signer check has to fail before any sendTransaction.
  TestClient t(kIdentityProgram, [](const Call&) -> Result<json, RpcError> {
    return json{{"value", {{"blockhash", address_text(filled(0x44))}}}};
  });
  // keypair(0x03) is not kWallet, the wallet the instruction names, so the transaction cannot be
  // fully signed.
  const auto got = send_identity_transaction(t.client, payer, keypair(0x03), *ix);
  EXPECT_EQ(got.error(), LedgerError::invalid_request("a required signer is missing"));
  EXPECT_EQ(t.transport->count("sendTransaction"), 0u);
}

}  // namespace
}  // namespace tessary::chain
