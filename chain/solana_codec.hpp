#pragma once
// Solana's wire formats, written and read without a Solana library: compact-u16 lengths, account
// layout, legacy and v1 messages and transactions, the parser for legacy, v0 and v1, and
// program-derived addresses. Integers here are little-endian, as Solana fixes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "chain/ledger.hpp"
#include "core/error.hpp"

namespace tessary::chain {

// Size limits of the two transaction forms this client writes.
inline constexpr std::size_t kLegacyTransactionLimit = 1232;
inline constexpr std::size_t kLegacyMessageLimit = 1167;  // one signature: 1 + 64 + message
inline constexpr std::size_t kV1TransactionLimit = 4096;
inline constexpr std::size_t kV1MessageLimit = 4032;  // one 64-byte signature follows the message

inline constexpr std::uint8_t kV1VersionByte = 0x81;
inline constexpr std::uint8_t kV0VersionByte = 0x80;
inline constexpr std::uint32_t kV1ConfigMask = 0x0C;  // compute-unit limit, loaded-accounts limit
inline constexpr std::uint32_t kComputeUnitsPerInstruction = 20000;
inline constexpr std::uint32_t kLoadedAccountsDataLimit = 131072;

// ---- compact-u16 ----

// The shortest form; values above 65535 are "length too large".
Status<LedgerError> write_compact_u16(Bytes& out, std::uint64_t value);
// Up to three bytes, not necessarily the shortest form. Advances `pos`.
Result<std::uint32_t, std::string> read_compact_u16(BytesView in, std::size_t& pos);

// ---- base58 and base64 as the RPC speaks them ----

// "not base58" or "not 32 bytes" / "not 64 bytes".
Result<Address, std::string> parse_address(std::string_view text);
Result<Signature, std::string> parse_signature(std::string_view text);
std::string address_text(const Address& a);
std::string signature_text(const Signature& s);

// Standard alphabet with padding.
std::string base64_encode(BytesView bytes);
// Refuses anything but the canonical padded form.
std::optional<Bytes> base64_decode(std::string_view text);

// ---- messages ----

struct AccountMeta {
  bool is_signer = false;
  bool is_writable = false;
  Address key{};
  bool operator==(const AccountMeta&) const = default;
};

// One instruction before its keys are laid out.
struct Instruction {
  Address program{};
  std::vector<AccountMeta> accounts;
  Bytes data;
  bool operator==(const Instruction&) const = default;
};

struct MessageHeader {
  std::uint8_t required_signatures = 0;
  std::uint8_t readonly_signed = 0;
  std::uint8_t readonly_unsigned = 0;
  bool operator==(const MessageHeader&) const = default;
};

struct CompiledInstruction {
  std::uint8_t program_index = 0;
  Bytes accounts;  // indexes into the account keys
  Bytes data;
  bool operator==(const CompiledInstruction&) const = default;
};

struct CompiledMessage {
  std::vector<Address> account_keys;
  MessageHeader header;
  std::vector<CompiledInstruction> instructions;
  bool operator==(const CompiledMessage&) const = default;
};

// Payer first, then each tag once in first-seen order, the program last; header (1, 0, n - 1).
Result<CompiledMessage, LedgerError> compile_post_message(const Address& payer, const Address& program,
                                                          const std::vector<PostInstruction>& instructions);
// Keys ranked signer-writable, signer-read-only, writable, read-only; the payer stays first.
Result<CompiledMessage, LedgerError> compile_message(const Address& payer, const std::vector<Instruction>& instructions);

Result<Bytes, LedgerError> encode_legacy_message(const CompiledMessage& message, const MessageHeader& header,
                                                 const Address& recent_blockhash);
Result<Bytes, LedgerError> encode_v1_message(const CompiledMessage& message, const Address& recent_blockhash);
Result<Bytes, LedgerError> encode_legacy_transaction(const std::vector<Signature>& signatures, BytesView message);
Bytes encode_v1_transaction(BytesView message, const Signature& signature);

// ---- reading ----

enum class TransactionVersion : std::uint8_t { Legacy, V0, V1 };

struct ParsedTransaction {
  TransactionVersion version = TransactionVersion::Legacy;
  Signature first_signature{};
  MessageHeader header;
  std::vector<Address> account_keys;  // the static keys; v0 lookups are not read
  Address recent_blockhash{};
  std::vector<CompiledInstruction> instructions;
};

Result<ParsedTransaction, std::string> parse_transaction(BytesView bytes);
// The bytes the signatures sign.
Result<BytesView, std::string> signed_message_bytes(BytesView bytes);

// ---- program-derived addresses ----

// Whether the 32 bytes decompress to a point of the Ed25519 curve: y below p and
// (y^2 - 1) / (d y^2 + 1) a square. The sign bit is not read; small-order points count.
// None when the arithmetic library fails.
std::optional<bool> on_curve(const Address& point);

// The first bump from 255 down to 0 whose hash lies off the curve; none when every bump lands on it.
Result<std::optional<std::pair<Address, std::uint8_t>>, core::CoreError> find_program_address(
    const std::vector<BytesView>& seeds, const Address& program);

}  // namespace tessary::chain
