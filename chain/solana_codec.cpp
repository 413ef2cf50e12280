/*
 * Builds and reads Solana transactions by hand. Instructions are first laid out into a
 * CompiledMessage of indexed account keys, then encoded as a legacy or v1 message, which the
 * transaction encoders wrap with signatures. Parsing runs the other way through a bounds-checked
 * Reader and accepts legacy, v0 and v1 bytes. Addresses and signatures convert to and from base58,
 * and raw bytes to and from base64. Program addresses come from hashing seeds with a bump byte
 * until the hash lies off the Ed25519 curve, whose constants are built once and then only read.
 */
#include "chain/solana_codec.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/base58.hpp"
#include "crypto/primitives.hpp"

namespace tessary::chain {
namespace {

// Every rejection from the compilers and encoders is reported as an invalid-request ledger error
// carrying the given text.
LedgerError refused(std::string text) { return LedgerError::invalid_request(std::move(text)); }

// Appends the low `width` bytes of v, least significant first, and drops any higher bytes; v =
// 0x0C with width 4 gives 0C 00 00 00.
void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Callers must keep offset + width within b. Reading from the highest byte down lets each shift
// move earlier bytes up, so 0C 00 00 00 yields 12.
std::uint64_t get_le(BytesView b, std::size_t offset, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[offset + static_cast<std::size_t>(i)];
  return v;
}

// ---- base58 with the length decided before the quadratic decoder runs ----

template <std::size_t N>
Result<ByteArray<N>, std::string> parse_fixed(std::string_view text, std::size_t max_chars, std::string_view wrong_size) {
  // Every character is checked against the alphabet first, so a stray character reports "not
  // base58" even when the text is also too long.
  constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (const char c : text) {
    if (kAlphabet.find(c) == std::string_view::npos) return unexpected(std::string("not base58"));
  }
  // Base58 is canonical, so a longer text can only decode to more bytes.
  if (text.size() > max_chars) return unexpected(std::string(wrong_size));
  // The decoder only ever sees at most max_chars characters: 44 for an address, 88 for a
  // signature.
  const auto bytes = core::base58_decode(text);
  if (!bytes) return unexpected(std::string("not base58"));
  // Text within the limit can still decode to fewer than N bytes, and that is caught here.
  if (bytes->size() != N) return unexpected(std::string(wrong_size));
  return to_array<N>(*bytes);
}

// ---- a bounds-checked reader for the parser ----

constexpr std::string_view kEndsEarly = "transaction ends early";

// A cursor over borrowed bytes. Each read checks left() first and fails with kEndsEarly without
// moving pos; take returns a view into the input.
struct Reader {
  BytesView in;
  std::size_t pos = 0;

  std::size_t left() const { return in.size() - pos; }
  Result<std::uint8_t, std::string> u8() {
    if (left() < 1) return unexpected(std::string(kEndsEarly));
    return in[pos++];
  }
  Result<BytesView, std::string> take(std::size_t n) {
    if (left() < n) return unexpected(std::string(kEndsEarly));
    const BytesView out = in.subspan(pos, n);
    pos += n;
    return out;
  }
  // The shared decoder advances pos through the bytes it consumes.
  Result<std::uint32_t, std::string> compact() { return read_compact_u16(in, pos); }
};

// Reads 32 raw bytes; the parsers also use it for the recent blockhash.
Result<Address, std::string> read_key(Reader& r) {
  auto b = r.take(32);
  if (!b) return unexpected(b.error());
  return to_array<32>(*b);
}

// The legacy layout after the version byte: header, keys, blockhash, instructions.
Status<std::string> read_legacy_body(Reader& r, ParsedTransaction& tx) {
  // The three header bytes in order: required signatures, read-only signed, read-only unsigned.
  auto head = r.take(3);
  if (!head) return unexpected(head.error());
  tx.header = {(*head)[0], (*head)[1], (*head)[2]};
  auto key_count = r.compact();
  if (!key_count) return unexpected(key_count.error());
  // A count larger than the remaining bytes fails at the first short read, so nothing is sized
  // from the count up front.
  for (std::uint32_t i = 0; i < *key_count; ++i) {
    auto k = read_key(r);
    if (!k) return unexpected(k.error());
    tx.account_keys.push_back(*k);
  }
  auto blockhash = read_key(r);
  if (!blockhash) return unexpected(blockhash.error());
  tx.recent_blockhash = *blockhash;
  auto ix_count = r.compact();
  if (!ix_count) return unexpected(ix_count.error());
  for (std::uint32_t i = 0; i < *ix_count; ++i) {
    CompiledInstruction ix;
    // The program index is one plain byte, while the account and data lengths are compact-u16.
    auto program = r.u8();
    if (!program) return unexpected(program.error());
    ix.program_index = *program;
    auto n = r.compact();
    if (!n) return unexpected(n.error());
    // Each account index is one byte, so n indexes take n bytes.
    auto accounts = r.take(*n);
    if (!accounts) return unexpected(accounts.error());
    ix.accounts.assign(accounts->begin(), accounts->end());
    auto len = r.compact();
    if (!len) return unexpected(len.error());
    auto data = r.take(*len);
    if (!data) return unexpected(data.error());
    ix.data.assign(data->begin(), data->end());
    tx.instructions.push_back(std::move(ix));
  }
  return {};
}

// The v1 layout is: version byte, three header bytes, a 4-byte mask, blockhash, instruction count
// byte, key count byte, keys, config values, one 4-byte head per instruction, each instruction's
// accounts and data, then the signatures.
Result<ParsedTransaction, std::string> parse_v1(BytesView bytes) {
  ParsedTransaction tx;
  tx.version = TransactionVersion::V1;
  // The first eight bytes are read directly, so the Reader starts at offset 8.
  if (bytes.size() < 8) return unexpected(std::string(kEndsEarly));
  tx.header = {bytes[1], bytes[2], bytes[3]};
  const auto mask = static_cast<std::uint32_t>(get_le(bytes, 4, 4));
  const bool bit0 = (mask & 1) != 0;
  const bool bit1 = (mask & 2) != 0;
  // At most five mask bits may be set, and bits 0 and 1 must agree; kV1ConfigMask 0x0C passes with
  // both clear.
  if (mask > 31 || bit0 != bit1) return unexpected(std::string("unknown v1 config mask"));
  Reader r{bytes, 8};
  auto blockhash = read_key(r);
  if (!blockhash) return unexpected(blockhash.error());
  tx.recent_blockhash = *blockhash;
  auto ix_count = r.u8();
  if (!ix_count) return unexpected(ix_count.error());
  auto key_count = r.u8();
  if (!key_count) return unexpected(key_count.error());
  for (unsigned i = 0; i < *key_count; ++i) {
    auto k = read_key(r);
    if (!k) return unexpected(k.error());
    tx.account_keys.push_back(*k);
  }
  // Bits 0 and 1 share one 8-byte value; bits 2, 3 and 4 carry 4 bytes each.
  std::size_t config_bytes = bit0 ? 8 : 0;
  // For mask 0x0C, bits 2 and 3 add 4 bytes each, so 8 bytes of config values are skipped.
  for (int bit = 2; bit <= 4; ++bit) config_bytes += (mask >> bit) & 1 ? 4 : 0;
  if (auto skipped = r.take(config_bytes); !skipped) return unexpected(skipped.error());
  // Each head is the program index, the account count, then a 2-byte little-endian data length;
  // the payloads follow all heads, in the same order.
  auto heads = r.take(4 * std::size_t{*ix_count});
  if (!heads) return unexpected(heads.error());
  for (unsigned i = 0; i < *ix_count; ++i) {
    CompiledInstruction ix;
    ix.program_index = (*heads)[4 * i];
    const std::size_t n = (*heads)[4 * i + 1];
    const auto len = static_cast<std::size_t>(get_le(*heads, 4 * i + 2, 2));
    auto accounts = r.take(n);
    if (!accounts) return unexpected(accounts.error());
    ix.accounts.assign(accounts->begin(), accounts->end());
    auto data = r.take(len);
    if (!data) return unexpected(data.error());
    ix.data.assign(data->begin(), data->end());
    tx.instructions.push_back(std::move(ix));
  }
  // The signature count comes from the header's first byte. The bytes left must be exactly 64 per
  // signature, and only the first signature is kept.
  const std::size_t signatures = tx.header.required_signatures;
  if (signatures == 0) return unexpected(std::string("no signatures"));
  if (r.left() != 64 * signatures) return unexpected(std::string("v1 signature block has the wrong length"));
  tx.first_signature = to_array<64>(bytes.subspan(r.pos, 64));
  return tx;
}

// Two lowercase hex digits, e.g. 0x81 gives "0x81".
std::string version_byte_text(std::uint8_t b) { return fmt::format("0x{:02x}", b); }

// Returns the key's position. Compiled indexes are single bytes, so position 256 or beyond is
// refused; a missing key is "internal" because the compilers lay out every key before indexing.
Result<std::size_t, LedgerError> key_index(const std::vector<Address>& keys, const Address& key) {
  const auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) return unexpected(refused("internal: key not laid out"));
  const auto pos = static_cast<std::size_t>(it - keys.begin());
  if (pos >= 256) return unexpected(refused("too many accounts"));
  return pos;
}

// ---- the curve check, over OpenSSL's big numbers ----

struct BnFree {
  // These deleters let unique_ptr release OpenSSL numbers and contexts on every early return.
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Holds null when allocation fails, so callers test each one before use.
Bn bn() { return Bn(BN_new()); }

}  // namespace

// ---- compact-u16 ----

Status<LedgerError> write_compact_u16(Bytes& out, std::uint64_t value) {
  // Compact-u16 carries at most 16 bits, so larger values are refused before anything is written.
  if (value > 0xFFFF) return unexpected(refused("length too large"));
  // Seven bits go in each byte, low bits first, and a set high bit means another byte follows. 300
  // becomes 0xAC 0x02, and zero still writes one byte, 0x00.
  do {
    std::uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(b);
  } while (value != 0);
  return {};
}

// The bytes are read low group first, shifting by 7 per byte, and a clear high bit ends the value.
Result<std::uint32_t, std::string> read_compact_u16(BytesView in, std::size_t& pos) {
  std::uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    if (pos >= in.size()) return unexpected(std::string(kEndsEarly));
    const std::uint8_t b = in[pos++];
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  // All three bytes had the continuation bit set.
  return unexpected(std::string("length does not end"));
}

// ---- text forms ----

Result<Address, std::string> parse_address(std::string_view text) { return parse_fixed<32>(text, 44, "not 32 bytes"); }

// A 64-byte signature is at most 88 base58 characters.
Result<Signature, std::string> parse_signature(std::string_view text) {
  return parse_fixed<64>(text, 88, "not 64 bytes");
}

std::string address_text(const Address& a) { return core::base58_encode(a); }
std::string signature_text(const Signature& s) { return core::base58_encode(s); }

namespace {
// Index i holds the digit for value i, the inverse of base64_value.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any other character, including '='.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Each full 3-byte group becomes four digits, and a trailing 1 or 2 bytes are padded with "==" or
// "="; the single byte 0xFF gives "/w==".
std::string base64_encode(BytesView bytes) {
  std::string out;
  // This is the exact output length.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Text must be whole 4-digit groups, and '=' is accepted only at the end of the last group. Any
// other '=' fails as an invalid digit, including "xx=y".
std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=') ++pad;
      if (pad == 1 && text[i + 2] == '=') ++pad;
    }
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int d = 0;
      // Padded positions contribute zero bits, so every group still fills a 24-bit value.
      if (j < 4 - pad) {
        d = base64_value(text[i + j]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Bits under the padding must be zero, so each byte string has one text.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    // A group gives three bytes, two with one pad, or one with two. "/w==" yields 0xFF0000, whose
    // low 16 bits are zero, so it gives the single byte 0xFF.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// ---- compiling ----

Result<CompiledMessage, LedgerError> compile_post_message(const Address& payer, const Address& program,
                                                          const std::vector<PostInstruction>& instructions) {
  // Every instruction must carry data, there must be between 1 and 255 of them, and the payer and
  // the program must differ.
  if (instructions.empty()) return unexpected(refused("no instructions"));
  if (instructions.size() >= 256) return unexpected(refused("too many instructions"));
  for (const auto& ix : instructions) {
    if (ix.data.empty()) return unexpected(refused("empty data"));
  }
  if (program == payer) return unexpected(refused("the program is the payer"));

  CompiledMessage m;
  // The payer takes index 0 and is the only signer.
  m.account_keys.push_back(payer);
  for (const auto& ix : instructions) {
    for (const auto& tag : ix.tags) {
      // A tag equal to the payer would become a second reference to the signer, so it is refused.
      if (tag == payer) return unexpected(refused("a tag is the payer's key"));
      if (tag == program) continue;  // it takes the program's index
      if (std::find(m.account_keys.begin(), m.account_keys.end(), tag) == m.account_keys.end()) {
        m.account_keys.push_back(tag);
      }
    }
  }
  // The program goes last, once, and tags equal to it resolve to that index.
  m.account_keys.push_back(program);
  // At most 255 keys, so every index fits in a byte.
  if (m.account_keys.size() > 255) return unexpected(refused("too many accounts"));

  const auto program_index = static_cast<std::uint8_t>(m.account_keys.size() - 1);
  for (const auto& ix : instructions) {
    if (ix.data.size() > 0xFFFF) return unexpected(refused("instruction data too long"));
    CompiledInstruction c;
    c.program_index = program_index;
    for (const auto& tag : ix.tags) {
      // Tags keep their order within the instruction, and a repeated tag repeats its index.
      auto at = key_index(m.account_keys, tag);
      if (!at) return unexpected(at.error());
      c.accounts.push_back(static_cast<std::uint8_t>(*at));
    }
    c.data = ix.data;
    m.instructions.push_back(std::move(c));
  }
  // Everything but the payer is read-only and unsigned. A payer, two tags and the program give
  // four keys and the header (1, 0, 3).
  m.header = {1, 0, static_cast<std::uint8_t>(m.account_keys.size() - 1)};
  return m;
}

Result<CompiledMessage, LedgerError> compile_message(const Address& payer, const std::vector<Instruction>& instructions) {
  if (instructions.empty()) return unexpected(refused("no instructions"));
  if (instructions.size() >= 256) return unexpected(refused("too many instructions"));

  // The payer enters as signer and writable, so merging can never lower it.
  std::vector<AccountMeta> list{{true, true, payer}};
  const auto find = [&list](const Address& key) {
    return std::find_if(list.begin(), list.end(), [&key](const AccountMeta& m) { return m.key == key; });
  };
  for (const auto& ix : instructions) {
    for (const auto& meta : ix.accounts) {
      // A key listed more than once keeps the OR of its signer and writable flags.
      if (auto it = find(meta.key); it != list.end()) {
        it->is_signer = it->is_signer || meta.is_signer;
        it->is_writable = it->is_writable || meta.is_writable;
      } else {
        list.push_back(meta);
      }
    }
    // The program is added read-only and unsigned unless it already appears, in which case its
    // existing flags stand.
    if (find(ix.program) == list.end()) list.push_back({false, false, ix.program});
  }
  const auto account_rank = [](const AccountMeta& m) {
    if (m.is_signer) return m.is_writable ? 0 : 1;
    return m.is_writable ? 2 : 3;
  };
  // The stable sort keeps first-seen order within each rank, and the payer stays first because it
  // ranks 0 and came first.
  std::stable_sort(list.begin(), list.end(),
                   [&](const AccountMeta& a, const AccountMeta& b) { return account_rank(a) < account_rank(b); });
  if (list.size() > 255) return unexpected(refused("too many accounts"));

  CompiledMessage m;
  // The header counts come from the sorted flags. A payer, a read-only signer, a writable
  // non-signer and a read-only program give (2, 1, 1).
  for (const auto& meta : list) {
    m.account_keys.push_back(meta.key);
    if (meta.is_signer) {
      ++m.header.required_signatures;
      if (!meta.is_writable) ++m.header.readonly_signed;
    } else if (!meta.is_writable) {
      ++m.header.readonly_unsigned;
    }
  }
  for (const auto& ix : instructions) {
    if (ix.data.size() > 0xFFFF) return unexpected(refused("instruction data too long"));
    CompiledInstruction c;
    for (const auto& meta : ix.accounts) {
      auto at = key_index(m.account_keys, meta.key);
      if (!at) return unexpected(at.error());
      c.accounts.push_back(static_cast<std::uint8_t>(*at));
    }
    // The program's index is its position after sorting, not a fixed last slot.
    auto program = key_index(m.account_keys, ix.program);
    if (!program) return unexpected(program.error());
    c.program_index = static_cast<std::uint8_t>(*program);
    c.data = ix.data;
    m.instructions.push_back(std::move(c));
  }
  return m;
}

// ---- encoding ----

Result<Bytes, LedgerError> encode_legacy_message(const CompiledMessage& message, const MessageHeader& header,
                                                 const Address& recent_blockhash) {
  // The header is written from the argument, not from message.header.
  Bytes out;
  out.push_back(header.required_signatures);
  out.push_back(header.readonly_signed);
  out.push_back(header.readonly_unsigned);
  // Each count and length is a compact-u16, and one above 65535 aborts the encoding.
  if (auto s = write_compact_u16(out, message.account_keys.size()); !s) return unexpected(s.error());
  for (const auto& k : message.account_keys) append(out, k);
  append(out, recent_blockhash);
  if (auto s = write_compact_u16(out, message.instructions.size()); !s) return unexpected(s.error());
  for (const auto& ix : message.instructions) {
    out.push_back(ix.program_index);
    if (auto s = write_compact_u16(out, ix.accounts.size()); !s) return unexpected(s.error());
    append(out, ix.accounts);
    if (auto s = write_compact_u16(out, ix.data.size()); !s) return unexpected(s.error());
    append(out, ix.data);
  }
  return out;
}

Result<Bytes, LedgerError> encode_v1_message(const CompiledMessage& message, const Address& recent_blockhash) {
  const std::size_t keys = message.account_keys.size();
  // An empty key list wraps around here and is refused like an oversized one.
  if (keys - 1 >= 256) return unexpected(refused("too many accounts"));
  if (message.instructions.size() > 255) return unexpected(refused("too many instructions"));
  // After the check above keys is at most 256, and this trims it to 255 so the key count fits in
  // one byte.
  if (keys > 255) return unexpected(refused("too many accounts"));

  Bytes out;
  // The header is fixed at (1, 0, keys - 1) whatever message.header holds.
  out.push_back(kV1VersionByte);
  out.push_back(1);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(keys - 1));
  // Mask 0x0C tells the reader that two 4-byte config values follow the keys.
  put_le(out, kV1ConfigMask, 4);
  append(out, recent_blockhash);
  out.push_back(static_cast<std::uint8_t>(message.instructions.size()));
  out.push_back(static_cast<std::uint8_t>(keys));
  for (const auto& k : message.account_keys) append(out, k);
  // The compute-unit limit scales with the instruction count: three instructions ask for 60000.
  put_le(out, kComputeUnitsPerInstruction * static_cast<std::uint32_t>(message.instructions.size()), 4);
  put_le(out, kLoadedAccountsDataLimit, 4);
  // Fixed-width heads come first and the payloads follow in a second pass, the order parse_v1
  // reads them in.
  for (const auto& ix : message.instructions) {
    if (ix.accounts.size() > 255) return unexpected(refused("too many accounts in an instruction"));
    if (ix.data.size() > 0xFFFF) return unexpected(refused("instruction data too long"));
    out.push_back(ix.program_index);
    out.push_back(static_cast<std::uint8_t>(ix.accounts.size()));
    put_le(out, ix.data.size(), 2);
  }
  for (const auto& ix : message.instructions) {
    append(out, ix.accounts);
    append(out, ix.data);
  }
  return out;
}

Result<Bytes, LedgerError> encode_legacy_transaction(const std::vector<Signature>& signatures, BytesView message) {
  // A legacy transaction is a compact signature count, the signatures, then the message.
  if (signatures.empty()) return unexpected(refused("no signatures"));
  Bytes out;
  if (auto s = write_compact_u16(out, signatures.size()); !s) return unexpected(s.error());
  for (const auto& sig : signatures) append(out, sig);
  append(out, message);
  return out;
}

// A v1 transaction has no count; a single signature follows the message, matching the header's one
// required signature.
Bytes encode_v1_transaction(BytesView message, const Signature& signature) {
  Bytes out(message.begin(), message.end());
  append(out, signature);
  return out;
}

// ---- parsing ----

Result<ParsedTransaction, std::string> parse_transaction(BytesView bytes) {
  if (bytes.empty()) return unexpected(std::string("empty transaction"));
  // The first byte decides the form: 0x81 is v1, any other value with the high bit set is refused,
  // and anything else starts a legacy or v0 signature count.
  if (bytes[0] == kV1VersionByte) return parse_v1(bytes);
  if ((bytes[0] & 0x80) != 0) {
    return unexpected("unsupported transaction version byte " + version_byte_text(bytes[0]));
  }
  Reader r{bytes, 0};
  auto count = r.compact();
  if (!count) return unexpected(count.error());
  if (*count == 0) return unexpected(std::string("no signatures"));
  // All signatures must be present, though only the first is kept.
  auto signatures = r.take(64 * std::size_t{*count});
  if (!signatures) return unexpected(signatures.error());
  ParsedTransaction tx;
  tx.first_signature = to_array<64>(signatures->first(64));
  if (r.left() == 0) return unexpected(std::string("message missing"));
  const std::uint8_t first = bytes[r.pos];
  // A set high bit on the message's first byte marks a versioned prefix; only v0 is accepted, and
  // its body then reads like a legacy one.
  if ((first & 0x80) != 0) {
    if (first != kV0VersionByte) return unexpected("unsupported message version byte " + version_byte_text(first));
    tx.version = TransactionVersion::V0;
    ++r.pos;
  }
  if (auto body = read_legacy_body(r, tx); !body) return unexpected(body.error());
  // A v0 message's address-table lookups follow; they are not needed to find the posts.
  if (tx.version == TransactionVersion::Legacy && r.left() != 0) {
    return unexpected(std::string("trailing bytes after a legacy message"));
  }
  return tx;
}

Result<BytesView, std::string> signed_message_bytes(BytesView bytes) {
  if (bytes.empty()) return unexpected(std::string("empty transaction"));
  // The whole transaction is parsed first, so only well-formed input reaches the offset arithmetic
  // below.
  auto parsed = parse_transaction(bytes);
  if (!parsed) return unexpected(parsed.error());
  if (bytes[0] == kV1VersionByte) {
    // In v1 the signatures sit at the end, counted by header byte 1, so a count of 1 drops the
    // last 64 bytes.
    const std::size_t sigs = 64 * std::size_t{bytes[1]};
    if (bytes.size() < sigs) return unexpected(std::string(kEndsEarly));
    return bytes.first(bytes.size() - sigs);
  }
  // In legacy and v0 the message starts after the count and its signatures; one signature puts it
  // at offset 65.
  std::size_t pos = 0;
  auto count = read_compact_u16(bytes, pos);
  if (!count) return unexpected(count.error());
  const std::size_t start = pos + 64 * std::size_t{*count};
  if (start > bytes.size()) return unexpected(std::string(kEndsEarly));
  return bytes.subspan(start);
}

// ---- program-derived addresses ----

namespace {

// p = 2^255 - 19 and d = -121665 / 121666 mod p: made once, since the inverse costs more than the
// rest of a check. Only read afterwards, so every thread may share them.
struct CurveConstants {
  Bn p = bn(), d = bn(), one = bn();
  // Stays false unless every construction step succeeds.
  bool ok = false;

  CurveConstants() {
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn num = bn(), den = bn();
    // The chain stops at the first failing call. num is p - 121665, which is -121665 mod p, and d
    // is num times the inverse of 121666.
    ok = ctx && p && d && one && num && den && BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
         BN_one(one.get()) && BN_set_word(num.get(), 121665) && BN_sub(num.get(), p.get(), num.get()) &&
         BN_set_word(den.get(), 121666) && BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) != nullptr &&
         BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  }
};

const CurveConstants& curve_constants() {
  // A function-local static is built once, thread-safely; if that fails, ok stays false and every
  // on_curve call returns none.
  static const CurveConstants c;
  return c;
}

}  // namespace

std::optional<bool> on_curve(const Address& point) {
  const CurveConstants& k = curve_constants();
  if (!k.ok) return std::nullopt;
  const BIGNUM* p = k.p.get();
  // Each call makes its own context and temporaries, so only the read-only constants are shared.
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn y = bn(), y2 = bn(), u = bn(), v = bn(), t = bn();
  if (!ctx || !y || !y2 || !u || !v || !t) return std::nullopt;

  // y: the low 255 bits, little-endian; the top bit is x's sign and plays no part here.
  Address raw = point;
  raw[31] &= 0x7F;
  // A 32-byte little-endian value with the top bit cleared.
  if (BN_lebin2bn(raw.data(), static_cast<int>(raw.size()), y.get()) == nullptr) return std::nullopt;
  // A y at or above p is not a canonical encoding and counts as off the curve.
  if (BN_cmp(y.get(), p) >= 0) return false;

  // u = y^2 - 1, v = d y^2 + 1; x^2 = u / v has a root exactly when u v is zero or a square.
  if (!BN_mod_sqr(y2.get(), y.get(), p, ctx.get())) return std::nullopt;
  if (!BN_mod_sub(u.get(), y2.get(), k.one.get(), p, ctx.get())) return std::nullopt;
  if (!BN_mod_mul(v.get(), k.d.get(), y2.get(), p, ctx.get())) return std::nullopt;
  if (!BN_mod_add(v.get(), v.get(), k.one.get(), p, ctx.get())) return std::nullopt;
  if (!BN_mod_mul(t.get(), u.get(), v.get(), p, ctx.get())) return std::nullopt;
  if (BN_is_zero(t.get())) return true;
  // For the prime p this gives 1 for a square and -1 for a non-square; zero was handled above, and
  // -2 is OpenSSL's error return.
  const int symbol = BN_kronecker(t.get(), p, ctx.get());
  if (symbol == -2) return std::nullopt;
  return symbol == 1;
}

Result<std::optional<std::pair<Address, std::uint8_t>>, core::CoreError> find_program_address(
    const std::vector<BytesView>& seeds, const Address& program) {
  // The seeds are limited to 16, each at most 32 bytes, before any hashing.
  if (seeds.size() > 16) return unexpected(core::CoreError::over_limit("program address seeds", seeds.size(), 16));
  for (const auto& s : seeds) {
    if (s.size() > 32) return unexpected(core::CoreError::over_limit("program address seed", s.size(), 32));
  }
  constexpr std::string_view kMarker = "ProgramDerivedAddress";
  // Each try hashes the seeds, the bump byte, the program and the marker text, and the first
  // off-curve hash wins, starting at bump 255.
  for (int bump = 255; bump >= 0; --bump) {
    Bytes input;
    for (const auto& s : seeds) append(input, s);
    input.push_back(static_cast<std::uint8_t>(bump));
    append(input, program);
    append(input, kMarker);
    const Address hash = crypto::sha256(input);
    const auto curve = on_curve(hash);
    // A library failure ends the whole search rather than skipping that bump.
    if (!curve) return unexpected(core::CoreError::library("the curve check failed"));
    if (!*curve) return std::optional{std::pair{hash, static_cast<std::uint8_t>(bump)}};
  }
  return std::optional<std::pair<Address, std::uint8_t>>{};
}

}  // namespace tessary::chain
