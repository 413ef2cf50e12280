/*
 * Builds, sends and reads the on-chain form of identity records through a ChainClient. To read, it
 * derives the record's program address from the wallet and fetches the account with
 * getAccountInfo. It then checks the owner, wallet and bump, and decodes the fixed little-endian
 * layout into an IdentityAccount. To write, it encodes a create or add-device instruction and
 * compiles it into a legacy message with the payer key. It signs with the payer and the wallet as
 * the message requires, fetches a recent blockhash, and submits through send_and_confirm.
 * chain_read_identity_record reduces the account to the IdentityRecord shape used elsewhere.
 */
#include "chain/identity_program.hpp"

#include <nlohmann/json.hpp>

#include "chain/chain_reads.hpp"
#include "chain/posting.hpp"

namespace tessary::chain {
namespace {

using nlohmann::json;

// Reads `width` bytes little-endian, starting from the highest byte and shifting left. For
// example, bytes 34 12 at `offset` with width 2 give 0x1234.
std::uint64_t le(BytesView b, std::size_t offset, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[offset + static_cast<std::size_t>(i)];
  return v;
}

template <std::size_t N>
ByteArray<N> bytes_at(BytesView b, std::size_t offset) {
  return to_array<N>(b.subspan(offset, N));
}

// Record, wallet, fee payer, system program: the four accounts of both instructions.
Result<Instruction, LedgerError> identity_instruction(const Address& program, const Address& wallet,
                                                      const Address& payer, Bytes data) {
  // The record address is derived first. Only the address itself goes into the instruction; the
  // bump is not used here.
  auto address = record_address(program, wallet);
  if (!address) return unexpected(address.error());
  Instruction ix;
  ix.program = program;
  ix.accounts = {{false, true, address->first}, {true, false, wallet}, {true, true, payer}, {false, false, Address{}}};
  ix.data = std::move(data);
  return ix;
}

}  // namespace

Result<std::pair<Address, std::uint8_t>, LedgerError> record_address(const Address& program, const Address& wallet) {
  // The seeds are the bytes "id" followed by the wallet's 32 bytes. Two failures are kept apart:
  // an error from the derivation itself, and an empty result when no address is found.
  const auto found = find_program_address({as_bytes("id"), BytesView(wallet)}, program);
  if (!found) {
    return unexpected(LedgerError::invalid_request("deriving the record address: " + core::to_string(found.error())));
  }
  if (!*found) return unexpected(LedgerError::invalid_request("no record address for this wallet"));
  return **found;
}

Result<std::pair<Address, std::uint8_t>, LedgerError> identity_record_address(const ChainClient& c,
                                                                              const Address& wallet) {
  return record_address(c.program, wallet);
}

Result<IdentityAccount, LedgerError> decode_identity_account(BytesView b) {
  const auto bad = [](const char* text) { return unexpected(ledger_malformed(text)); };
  // The version byte is checked before the length, so a short buffer that starts with an unknown
  // version reports the version.
  if (b.empty()) return bad("identity record is shorter than its layout");
  if (b[0] != kIdentityLayoutVersion) return bad("identity record has an unknown layout version");
  if (b.size() < kIdentityHeaderSize) return bad("identity record is shorter than its layout");
  const std::size_t entries = b[165];
  if (entries > kMaxDevices) return bad("identity record holds more than sixteen entries");
  // The length must be exact. With 2 entries it must equal kIdentityHeaderSize + 2 *
  // kIdentityEntrySize, so surplus bytes are refused as well as missing ones.
  if (b.size() != kIdentityHeaderSize + kIdentityEntrySize * entries) {
    return bad("identity record length does not match its entry count");
  }
  // Kind byte 0 decodes as Person and 1 as Bot; any larger value is refused.
  if (b[2] >= 2) return bad("identity record has an unknown kind");

  IdentityAccount a;
  a.layout_version = b[0];
  a.bump = b[1];
  a.kind = b[2] == 1 ? IdentityKind::Bot : IdentityKind::Person;
  a.wallet = bytes_at<32>(b, 4);
  a.field_36 = bytes_at<32>(b, 36);
  a.seq = le(b, 68, 8);
  a.updated_slot = le(b, 76, 8);
  a.field_84 = le(b, 84, 8);
  a.field_92 = static_cast<std::uint32_t>(le(b, 92, 4));
  a.field_133 = bytes_at<32>(b, 133);
  for (std::size_t i = 0; i < entries; ++i) {
    // Each entry holds a 32-byte key, three little-endian u64 slots at +32, +40 and +48, and a
    // flags byte at +56.
    const std::size_t at = kIdentityHeaderSize + kIdentityEntrySize * i;
    DeviceEntry e;
    e.key = bytes_at<32>(b, at);
    e.added_slot = le(b, at + 32, 8);
    e.active_slot = le(b, at + 40, 8);
    e.revoked_slot = le(b, at + 48, 8);
    e.flags = b[at + 56];
    a.devices.push_back(e);
  }
  return a;
}

Result<std::optional<IdentityAccount>, LedgerError> read_identity_account(ChainClient& c, const Address& wallet) {
  using Answer = std::optional<IdentityAccount>;
  auto address = identity_record_address(c, wallet);
  if (!address) return unexpected(address.error());
  // Requests finalized data in base64, the encoding the checks below require.
  const json params = json::array(
      {address_text(address->first), json::object({{"commitment", "finalized"}, {"encoding", "base64"}})});
  auto result = c.transport->call("getAccountInfo", params);
  if (!result) return unexpected(rpc_error_to_ledger_error(result.error()));

  const json* value = json_at(*result, "/value");
  if (value == nullptr) return unexpected(ledger_malformed("getAccountInfo has no value"));
  // A null value means no account exists at the address, which reads as no record.
  if (value->is_null()) return Answer{};
  const json* owner_text = json_at(*value, "/owner");
  if (owner_text == nullptr || !owner_text->is_string()) return unexpected(ledger_malformed("account has no owner"));
  auto owner = parse_address(owner_text->get_ref<const std::string&>());
  if (!owner) return unexpected(ledger_malformed("owner: " + owner.error()));
  const json* encoded = json_at(*value, "/data/0");
  if (encoded == nullptr || !encoded->is_string()) return unexpected(ledger_malformed("account data is not a base64 pair"));
  const json* encoding = json_at(*value, "/data/1");
  if (encoding == nullptr || *encoding != "base64") return unexpected(ledger_malformed("account data is not base64"));
  const auto data = base64_decode(encoded->get_ref<const std::string&>());
  if (!data) return unexpected(ledger_malformed("account data is not valid base64"));

  // An empty system account: nothing was ever written there.
  if (*owner == Address{} && data->empty()) return Answer{};
  // Any owner other than c.program is refused, so an account of another program at this address is
  // never decoded as a record.
  if (*owner != c.program) return unexpected(ledger_malformed("the record address is held by an account of another program"));
  auto account = decode_identity_account(*data);
  if (!account) return unexpected(account.error());
  // The wallet check ties the record to the wallet asked for. The bump check ties it to the
  // canonical address derived above.
  if (account->wallet != wallet) return unexpected(ledger_malformed("the record names another wallet"));
  if (account->bump != address->second) {
    return unexpected(ledger_malformed("the record's bump is not the canonical one for its address"));
  }
  return Answer{std::move(*account)};
}

Bytes encode_create_record(IdentityKind kind, const Address& device_key) {
  // Tag byte 0 selects record creation, and the second byte is the kind, 1 for Bot and 0 for
  // Person. The 32-byte device key follows.
  Bytes data{0, static_cast<std::uint8_t>(kind == IdentityKind::Bot ? 1 : 0)};
  append(data, device_key);
  data.resize(78, 0);  // a u64, a u32 and 32 bytes this client leaves at zero
  return data;
}

// Tag byte 1 followed by the key, 33 bytes in all.
Bytes encode_add_device(const Address& device_key) {
  Bytes data{1};
  append(data, device_key);
  return data;
}

Result<Instruction, LedgerError> create_record_instruction(const Address& program, const Address& wallet,
                                                           const Address& payer, IdentityKind kind,
                                                           const Address& device_key) {
  return identity_instruction(program, wallet, payer, encode_create_record(kind, device_key));
}

Result<Instruction, LedgerError> add_device_instruction(const Address& program, const Address& wallet,
                                                        const Address& payer, const Address& device_key) {
  return identity_instruction(program, wallet, payer, encode_add_device(device_key));
}

Result<std::pair<Bytes, Signature>, LedgerError> build_identity_transaction(const crypto::PayerKeypair& payer,
                                                                            const crypto::PayerKeypair& wallet,
                                                                            const Instruction& instruction,
                                                                            const Address& recent_blockhash) {
  auto message = compile_message(payer.public_key(), {instruction});
  if (!message) return unexpected(message.error());
  auto bytes = encode_legacy_message(*message, message->header, recent_blockhash);
  if (!bytes) return unexpected(bytes.error());
  // Only the first required_signatures account keys sign, capped at the number of keys. Each must
  // be the payer or the wallet, and signatures are produced in the order of those keys.
  const std::size_t k = std::min<std::size_t>(message->header.required_signatures, message->account_keys.size());
  std::vector<Signature> signatures;
  for (std::size_t i = 0; i < k; ++i) {
    const Address& key = message->account_keys[i];
    if (key == payer.public_key()) {
      signatures.push_back(payer.sign(*bytes));
    } else if (key == wallet.public_key()) {
      signatures.push_back(wallet.sign(*bytes));
    } else {
      return unexpected(LedgerError::invalid_request("a required signer is missing"));
    }
  }
  auto tx = encode_legacy_transaction(signatures, *bytes);
  if (!tx) return unexpected(tx.error());
  // An encoded transaction larger than kLegacyTransactionLimit is refused before anything is sent.
  if (tx->size() > kLegacyTransactionLimit) return unexpected(LedgerError::invalid_request("identity transaction too large"));
  // Returns the encoded transaction together with the first signature, which
  // send_identity_transaction passes on to send_and_confirm.
  return std::pair{std::move(*tx), signatures.front()};
}

Result<PostReceipt, LedgerError> send_identity_transaction(ChainClient& c, const crypto::PayerKeypair& payer,
                                                           const crypto::PayerKeypair& wallet,
                                                           const Instruction& instruction) {
  // The blockhash is fetched only once the message compiles, as a refused instruction costs no call.
  if (auto compiled = compile_message(payer.public_key(), {instruction}); !compiled) return unexpected(compiled.error());
  auto blockhash = latest_blockhash(c);
  if (!blockhash) return unexpected(blockhash.error());
  // build_identity_transaction compiles the message again, this time encoding it with the fetched
  // blockhash.
  auto tx = build_identity_transaction(payer, wallet, instruction, *blockhash);
  if (!tx) return unexpected(tx.error());
  return send_and_confirm(c, tx->first, tx->second);
}

Result<PostReceipt, LedgerError> create_identity_on_chain(ChainClient& c, const crypto::PayerKeypair& payer,
                                                          const crypto::PayerKeypair& wallet, IdentityKind kind,
                                                          const Address& device_key) {
  // The instruction's wallet and payer keys are taken from the same keypairs that sign it later,
  // so the accounts that must sign match the signatures produced.
  auto ix = create_record_instruction(c.program, wallet.public_key(), payer.public_key(), kind, device_key);
  if (!ix) return unexpected(ix.error());
  return send_identity_transaction(c, payer, wallet, *ix);
}

Result<PostReceipt, LedgerError> add_device_on_chain(ChainClient& c, const crypto::PayerKeypair& payer,
                                                     const crypto::PayerKeypair& wallet, const Address& device_key) {
  // Follows the same path as create_identity_on_chain with the add-device instruction.
  // add_device_rule is not applied on this path.
  auto ix = add_device_instruction(c.program, wallet.public_key(), payer.public_key(), device_key);
  if (!ix) return unexpected(ix.error());
  return send_identity_transaction(c, payer, wallet, *ix);
}

// Only wallet, kind and devices carry over; layout version, bump, seq, updated_slot and the
// numbered fields are dropped. Ledger errors are mapped to identity errors, and an absent account
// gives no record.
Result<std::optional<IdentityRecord>, IdentityError> chain_read_identity_record(ChainClient& c, const Address& wallet) {
  auto account = read_identity_account(c, wallet);
  if (!account) return unexpected(identity_error_from_ledger(account.error()));
  if (!*account) return std::optional<IdentityRecord>{};
  IdentityRecord r;
  r.wallet = (*account)->wallet;
  r.kind = (*account)->kind;
  r.devices = std::move((*account)->devices);
  return std::optional{std::move(r)};
}

void reset_identity_rpc_round(ChainClient& c) { reset_rpc_round(c); }

}  // namespace tessary::chain
