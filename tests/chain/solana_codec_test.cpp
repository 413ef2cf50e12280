/*
 * Checks the Solana codec in two ways. Vectors loaded once from a JSON file fix base58,
 * program-derived addresses with their bumps, the curve test and whole legacy transactions byte
 * for byte, including signing and parsing back. Hand-built inputs then cover compact-u16 lengths,
 * compiling instructions into ordered keys and header counts, the v1 layout and its config mask,
 * the parser's refusals, seed limits, curve edge points and the text forms, with refusals checked
 * by exact error text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "chain/solana_codec.hpp"
#include "core/base58.hpp"
#include "crypto/payer.hpp"
#include "crypto/primitives.hpp"
#include "tools/filled.hpp"

namespace tessary::chain {
namespace {

using nlohmann::json;

using tools::filled;

// Unwraps from_hex directly, so every input passed here must be valid hex.
Bytes hex(std::string_view s) { return *from_hex(s); }

Address b58(std::string_view s) { return *parse_address(s); }

const json& vectors() {
  // Parsed once on first use and kept for the run; a missing or invalid file makes json::parse
  // throw.
  static const json doc = [] {
    std::ifstream in(TESSARY_VECTORS_DIR "/solana/solana.json");
    return json::parse(in);
  }();
  return doc;
}

// ---- the independent vectors ----

TEST(SolanaVectors, Base58BothWays) {
  const auto& list = vectors().at("base58");
  // Guards against an empty list, which would let the loop pass without checking anything.
  ASSERT_FALSE(list.empty());
  for (const auto& v : list) {
    const Bytes bytes = hex(v.at("bytes").get<std::string>());
    const auto text = v.at("text").get<std::string>();
    EXPECT_EQ(core::base58_encode(bytes), text);
    EXPECT_EQ(core::base58_decode(text), bytes) << text;
  }
}

TEST(SolanaVectors, ProgramDerivedAddressesAndBumps) {
  const auto& list = vectors().at("program_derived_addresses");
  ASSERT_FALSE(list.empty());
  for (const auto& v : list) {
    std::vector<Bytes> seeds;
    for (const auto& s : v.at("seeds_hex")) seeds.push_back(hex(s.get<std::string>()));
    const std::vector<BytesView> views(seeds.begin(), seeds.end());
    // The outer result carries seed-limit errors and the inner optional is empty when no bump
    // works.
    const auto found = find_program_address(views, b58(v.at("program").get<std::string>()));
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(address_text((*found)->first), v.at("address").get<std::string>());
    EXPECT_EQ((*found)->second, v.at("bump").get<int>());
  }
}

TEST(SolanaVectors, OnCurveDecisions) {
  const auto& list = vectors().at("on_curve");
  ASSERT_FALSE(list.empty());
  for (const auto& v : list) {
    const auto text = v.at("bytes").get<std::string>();
    EXPECT_EQ(on_curve(to_array<32>(hex(text))), v.at("on_curve").get<bool>()) << text;
  }
}

TEST(SolanaVectors, LegacyTransactionsByteForByte) {
  const auto& list = vectors().at("legacy_transactions");
  ASSERT_FALSE(list.empty());
  for (const auto& v : list) {
    CompiledMessage m;
    for (const auto& k : v.at("account_keys")) m.account_keys.push_back(b58(k.get<std::string>()));
    const auto h = v.at("header");
    // Header counts: required signatures, read-only signed, read-only unsigned.
    m.header = {h[0].get<std::uint8_t>(), h[1].get<std::uint8_t>(), h[2].get<std::uint8_t>()};
    for (const auto& ix : v.at("instructions")) {
      CompiledInstruction c;
      c.program_index = ix.at("program_id_index").get<std::uint8_t>();
      for (const auto& a : ix.at("accounts")) c.accounts.push_back(a.get<std::uint8_t>());
      c.data = hex(ix.at("data_hex").get<std::string>());
      m.instructions.push_back(std::move(c));
    }
    const Address blockhash = b58(v.at("recent_blockhash").get<std::string>());

    const auto message = encode_legacy_message(m, m.header, blockhash);
    ASSERT_TRUE(message);
    EXPECT_EQ(to_hex(*message), v.at("message_hex").get<std::string>());

    // The key comes from the vector's 32-byte seed, so its public key and signature must match the
    // vector exactly.
    const auto payer = crypto::payer_from_seed(SecretArray<32>(hex(v.at("payer_seed").get<std::string>())));
    EXPECT_EQ(address_text(payer.public_key()), v.at("payer").get<std::string>());
    const Signature sig = payer.sign(*message);
    EXPECT_EQ(signature_text(sig), v.at("signature").get<std::string>());
    const auto tx = encode_legacy_transaction({sig}, *message);
    ASSERT_TRUE(tx);
    const std::string tx_hex = v.at("transaction_hex").get<std::string>();
    EXPECT_EQ(to_hex(*tx), tx_hex);

    const Bytes given = hex(tx_hex);
    const auto parsed = parse_transaction(given);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->version, TransactionVersion::Legacy);
    EXPECT_EQ(parsed->first_signature, sig);
    EXPECT_EQ(parsed->header, m.header);
    EXPECT_EQ(parsed->account_keys, m.account_keys);
    EXPECT_EQ(parsed->recent_blockhash, blockhash);
    EXPECT_EQ(parsed->instructions, m.instructions);
    // The signed bytes are the slice after the signature block and must equal the encoded message.
    const auto signed_bytes = signed_message_bytes(given);
    ASSERT_TRUE(signed_bytes);
    EXPECT_EQ(Bytes(signed_bytes->begin(), signed_bytes->end()), *message);
  }
}

// ---- compact-u16 ----

TEST(CompactU16, ShortestFormAndBack) {
  // Seven bits per byte, low group first, top bit set while more follow: 128 is 80 01, 16384 needs
  // a third byte, and 65535 is the largest value.
  const std::pair<std::uint32_t, std::string_view> rows[] = {
      {0, "00"}, {127, "7f"}, {128, "8001"}, {16383, "ff7f"}, {16384, "808001"}, {65535, "ffff03"},
  };
  for (const auto& [value, text] : rows) {
    Bytes out;
    ASSERT_TRUE(write_compact_u16(out, value));
    EXPECT_EQ(to_hex(out), text);
    std::size_t pos = 0;
    EXPECT_EQ(read_compact_u16(out, pos), value);
    EXPECT_EQ(pos, out.size());
  }
  Bytes out;
  EXPECT_EQ(write_compact_u16(out, 65536).error(), LedgerError::invalid_request("length too large"));
}

TEST(CompactU16, ReadingRefusals) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"808080", "length does not end"}, {"80", "transaction ends early"}, {"", "transaction ends early"}};
  for (const auto& [text, error] : rows) {
    std::size_t pos = 0;
    EXPECT_EQ(read_compact_u16(hex(text), pos).error(), error) << text;
  }
  // Not the shortest form, still read.
  std::size_t pos = 0;
  EXPECT_EQ(read_compact_u16(hex("8100"), pos), 1u);
}

// ---- compiling ----

TEST(CompilePost, RepeatedTagAndTheProgramAsTag) {
  const Address payer = filled(0xA1), tag = filled(0xB2), program = filled(0xC3);
  // Keys are not repeated: both tag slots point at index 1 and the program slot at 2, the
  // program's own index. Header {1, 0, 2}: the payer signs, tag and program are read-only
  // unsigned.
  const auto m = compile_post_message(payer, program, {{{tag, tag, program}, {1, 2, 3}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->account_keys, (std::vector<Address>{payer, tag, program}));
  ASSERT_EQ(m->instructions.size(), 1u);
  EXPECT_EQ(m->instructions[0].accounts, (Bytes{1, 1, 2}));
  EXPECT_EQ(m->instructions[0].program_index, 2);
  EXPECT_EQ(m->header, (MessageHeader{1, 0, 2}));
}

TEST(CompilePost, TagsAcrossInstructionsInFirstSeenOrder) {
  const Address payer = filled(1), a = filled(2), b = filled(3), c = filled(4), program = filled(5);
  // Keys follow first sight across instructions, payer first and program last, so the second
  // instruction's {c, b} becomes {3, 1} and its program sits at 4.
  const auto m = compile_post_message(payer, program, {{{b, a}, {1}}, {{c, b}, {2}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->account_keys, (std::vector<Address>{payer, b, a, c, program}));
  EXPECT_EQ(m->instructions[1].accounts, (Bytes{3, 1}));
  EXPECT_EQ(m->instructions[1].program_index, 4);
}

TEST(CompilePost, Refusals) {
  const Address payer = filled(1), program = filled(2), tag = filled(3);
  std::vector<PostInstruction> many(256, PostInstruction{{tag}, {1}});
  std::vector<Address> tags;
  // 254 distinct tags told apart by byte 1; with payer and program that makes 256 keys, one too
  // many.
  for (int i = 0; i < 254; ++i) {
    Address t{};
    t[0] = 0xEE;
    t[1] = static_cast<std::uint8_t>(i);
    tags.push_back(t);
  }
  struct Row {
    std::string_view name;
    Address payer;
    std::vector<PostInstruction> instructions;
    std::string_view error;
  };
  const Row rows[] = {
      {"none", payer, {}, "no instructions"},
      {"256", payer, many, "too many instructions"},
      {"empty data", payer, {{{tag}, {1}}, {{tag}, {}}}, "empty data"},
      {"program pays", program, {{{tag}, {1}}}, "the program is the payer"},
      {"tag pays", payer, {{{tag, payer}, {1}}}, "a tag is the payer's key"},
      {"256 keys", payer, {{tags, {1}}}, "too many accounts"},
      {"long data", payer, {{{tag}, Bytes(65536, 0)}}, "instruction data too long"},
  };
  for (const auto& r : rows) {
    const auto m = compile_post_message(r.payer, program, r.instructions);
    ASSERT_FALSE(m) << r.name;
    EXPECT_EQ(m.error(), LedgerError::invalid_request(std::string(r.error))) << r.name;
  }
  tags.pop_back();  // 253 tags: 255 keys with payer and program
  EXPECT_TRUE(compile_post_message(payer, program, {{tags, {1}}}));
}

TEST(CompileMessage, SignerAndWritableRanks) {
  const Address payer = filled(1), b = filled(2), c = filled(3), p = filled(4);
  // Accounts are {signer, writable, key}, as the expectations bear out. Keys rank writable
  // signers, read-only signers, writable unsigned, read-only unsigned: payer, c, b, p, giving
  // header {2, 1, 1}.
  const auto m = compile_message(payer, {{p, {{false, true, b}, {true, false, c}}, {9}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->account_keys, (std::vector<Address>{payer, c, b, p}));
  EXPECT_EQ(m->header, (MessageHeader{2, 1, 1}));
  EXPECT_EQ(m->instructions[0].accounts, (Bytes{2, 1}));
  EXPECT_EQ(m->instructions[0].program_index, 3);
}

TEST(CompileMessage, FlagsOfARepeatedKeyAreJoined) {
  const Address payer = filled(1), a = filled(2), p = filled(4);
  // a appears read-only unsigned first, then as a writable signer: it ranks with the signers.
  const auto m = compile_message(payer, {{p, {{false, false, a}}, {1}}, {p, {{true, true, a}, {false, false, payer}}, {2}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->account_keys, (std::vector<Address>{payer, a, p}));
  // Joined as a writable signer, a makes two signers with none read-only; p alone is read-only
  // unsigned.
  EXPECT_EQ(m->header, (MessageHeader{2, 0, 1}));
  // The payer named as an account reuses index 0 rather than adding a key.
  EXPECT_EQ(m->instructions[1].accounts, (Bytes{1, 0}));
  EXPECT_FALSE(compile_message(payer, {}));
  EXPECT_EQ(compile_message(payer, {{p, {}, Bytes(65536, 0)}}).error().message, "instruction data too long");
}

// ---- v1 ----

TEST(V1Message, LayoutOfOneInstructionWithThreeKeys) {
  const Address payer = filled(1), tag = filled(2), program = filled(3), blockhash = filled(0x44);
  const auto m = compile_post_message(payer, program, {{{tag}, {0xAA, 0xBB}}});
  ASSERT_TRUE(m);
  const auto bytes = encode_v1_message(*m, blockhash);
  ASSERT_TRUE(bytes);
  // Byte 0 is the prefix the parser reads as v1, bytes 1 to 3 the header counts {1, 0, 2}, then a
  // four-byte mask, low byte first; 0x0C goes with the two config values after the keys.
  Bytes expected = {0x81, 1, 0, 2, 0x0C, 0, 0, 0};
  append(expected, blockhash);
  expected.push_back(1);  // instructions
  expected.push_back(3);  // keys
  for (const auto& k : {payer, tag, program}) append(expected, k);
  append(expected, hex("204e0000"));  // 20000 compute units
  append(expected, hex("00000200"));  // 131072 bytes of loaded accounts
  append(expected, hex("02010200"));  // program 2, one account, two data bytes
  append(expected, hex("01aabb"));
  EXPECT_EQ(to_hex(*bytes), to_hex(expected));

  const Signature sig = [] {
    Signature s;
    s.fill(0x5A);
    return s;
  }();
  // The signature follows the message, so signed_message_bytes returns the message alone.
  const Bytes tx = encode_v1_transaction(*bytes, sig);
  const auto parsed = parse_transaction(tx);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->version, TransactionVersion::V1);
  EXPECT_EQ(parsed->first_signature, sig);
  EXPECT_EQ(parsed->header, (MessageHeader{1, 0, 2}));
  EXPECT_EQ(parsed->account_keys, m->account_keys);
  EXPECT_EQ(parsed->recent_blockhash, blockhash);
  EXPECT_EQ(parsed->instructions, m->instructions);
  const auto signed_bytes = signed_message_bytes(tx);
  ASSERT_TRUE(signed_bytes);
  EXPECT_EQ(Bytes(signed_bytes->begin(), signed_bytes->end()), *bytes);
}

// A v1 transaction by hand: one key, one instruction with no accounts and one data byte.
Bytes v1_with_mask(std::uint32_t mask, std::size_t config_bytes) {
  // The layout above with header {1, 0, 0}, a blockhash of 0x11 bytes, config bytes of 0x77 sized
  // by the caller, and a 64-byte signature at the end.
  Bytes b = {0x81, 1, 0, 0, static_cast<std::uint8_t>(mask), 0, 0, 0};
  append(b, filled(0x11));
  b.push_back(1);
  b.push_back(1);
  append(b, filled(0x22));
  b.insert(b.end(), config_bytes, 0x77);
  append(b, hex("0000010007"));
  b.insert(b.end(), 64, 0x33);
  return b;
}

TEST(V1Message, ConfigurationMasksAsRead) {
  EXPECT_EQ(parse_transaction(v1_with_mask(0x01, 8)).error(), "unknown v1 config mask");
  EXPECT_EQ(parse_transaction(v1_with_mask(0x02, 8)).error(), "unknown v1 config mask");
  EXPECT_EQ(parse_transaction(v1_with_mask(0x20, 0)).error(), "unknown v1 config mask");
  // The config lengths add up: 0x03 takes 8 bytes, 0x0C 8 and 0x10 4, so 0x1F needs all 20.
  const std::pair<std::uint32_t, std::size_t> accepted[] = {{0x00, 0}, {0x03, 8}, {0x0C, 8}, {0x1F, 20}, {0x10, 4}};
  for (const auto& [mask, skip] : accepted) {
    const auto parsed = parse_transaction(v1_with_mask(mask, skip));
    ASSERT_TRUE(parsed) << mask << ": " << parsed.error();
    ASSERT_EQ(parsed->instructions.size(), 1u);
    EXPECT_EQ(parsed->instructions[0].data, Bytes{7}) << mask;
  }
  // The signature block is sized by the header's signer count, so a spare byte, or a count of zero
  // with the signature removed, is refused.
  Bytes longer = v1_with_mask(0x0C, 8);
  longer.push_back(0);
  EXPECT_EQ(parse_transaction(longer).error(), "v1 signature block has the wrong length");
  Bytes unsigned_tx = v1_with_mask(0x0C, 8);
  unsigned_tx[1] = 0;
  unsigned_tx.resize(unsigned_tx.size() - 64);
  EXPECT_EQ(parse_transaction(unsigned_tx).error(), "no signatures");
}

TEST(V1Message, EncodingRefusals) {
  CompiledMessage m;
  m.account_keys = {filled(1), filled(2)};
  // Fields are {program index, accounts, data}; 256 account indices is one over the limit.
  m.instructions.push_back({1, Bytes(256, 0), {1}});
  EXPECT_EQ(encode_v1_message(m, {}).error().message, "too many accounts in an instruction");
  m.instructions[0] = {1, {0}, Bytes(65536, 0)};
  EXPECT_EQ(encode_v1_message(m, {}).error().message, "instruction data too long");
  m.instructions.assign(256, {1, {0}, {1}});
  EXPECT_EQ(encode_v1_message(m, {}).error().message, "too many instructions");
  m.account_keys.clear();
  EXPECT_EQ(encode_v1_message(m, {}).error().message, "too many accounts");
}

// ---- parsing legacy and v0 ----

Bytes legacy_transaction() {
  const auto m = compile_post_message(filled(1), filled(3), {{{filled(2)}, {9, 9}}});
  // One count byte and 64 bytes of signature, so the message starts at byte 65.
  Bytes tx = {1};
  tx.insert(tx.end(), 64, 0x5A);
  append(tx, *encode_legacy_message(*m, m->header, filled(0x44)));
  return tx;
}

TEST(ParseTransaction, TrailingByteRefusedAfterLegacyAcceptedAfterV0) {
  Bytes legacy = legacy_transaction();
  ASSERT_TRUE(parse_transaction(legacy));
  legacy.push_back(0);
  EXPECT_EQ(parse_transaction(legacy).error(), "trailing bytes after a legacy message");

  Bytes v0 = legacy_transaction();
  // The version byte goes right after the signatures; the appended 0 is read as the lookup-table
  // count.
  v0.insert(v0.begin() + 65, kV0VersionByte);
  v0.push_back(0);  // no address-table lookups
  const auto parsed = parse_transaction(v0);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->version, TransactionVersion::V0);
  EXPECT_EQ(parsed->account_keys.size(), 3u);
  const auto signed_bytes = signed_message_bytes(v0);
  ASSERT_TRUE(signed_bytes);
  // For v0 the signed bytes start at the version byte, 65 bytes in.
  EXPECT_EQ(signed_bytes->size(), v0.size() - 65);
  EXPECT_EQ((*signed_bytes)[0], kV0VersionByte);
}

TEST(ParseTransaction, Refusals) {
  const Bytes legacy = legacy_transaction();
  Bytes cut(legacy.begin(), legacy.end() - 1);
  Bytes zero_sigs = {0};
  Bytes only_sig(legacy.begin(), legacy.begin() + 65);
  Bytes v2_message = legacy;
  v2_message[65] = 0x82;
  Bytes many_sigs = legacy;
  many_sigs[0] = 2;  // claims a second signature, eating the message
  // A first byte of 0x80 or above is read as a transaction version: 0x81 is v1 and runs short,
  // 0x80 and 0x90 are refused. The first message byte names a message version, and 0x82 is
  // refused.
  const std::pair<Bytes, std::string_view> rows[] = {
      {{}, "empty transaction"},
      {cut, "transaction ends early"},
      {zero_sigs, "no signatures"},
      {only_sig, "message missing"},
      {{0x90, 0}, "unsupported transaction version byte 0x90"},
      {v2_message, "unsupported message version byte 0x82"},
      {{0x81, 1, 0}, "transaction ends early"},
      {{0x80, 0x80, 0x80}, "unsupported transaction version byte 0x80"},
  };
  for (const auto& [bytes, error] : rows) {
    EXPECT_EQ(parse_transaction(bytes).error(), error) << to_hex(bytes);
    // signed_message_bytes refuses each row with the same text as the parser.
    EXPECT_EQ(signed_message_bytes(bytes).error(), error) << to_hex(bytes);
  }
  EXPECT_FALSE(parse_transaction(many_sigs));
}

// ---- encoding refusals ----

TEST(LegacyEncoding, NoSignaturesAndLongLengths) {
  EXPECT_EQ(encode_legacy_transaction({}, Bytes{1}).error(), LedgerError::invalid_request("no signatures"));
  CompiledMessage m;
  m.account_keys = {filled(1)};
  m.instructions.push_back({0, {}, Bytes(65536, 0)});
  // 65536 bytes hit the compact-u16 limit, with that text rather than the compiler's "instruction
  // data too long".
  EXPECT_EQ(encode_legacy_message(m, {}, {}).error(), LedgerError::invalid_request("length too large"));
}

// ---- program-derived addresses and the curve ----

TEST(ProgramAddress, SeedLimits) {
  const Bytes seed(32, 1);
  const std::vector<BytesView> seventeen(17, BytesView(seed));
  const auto many = find_program_address(seventeen, filled(9));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), core::CoreError::over_limit("program address seeds", 17, 16));
  const Bytes long_seed(33, 1);
  const auto longer = find_program_address({BytesView(long_seed)}, filled(9));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), core::CoreError::over_limit("program address seed", 33, 32));
  const std::vector<BytesView> sixteen(16, BytesView(seed));
  EXPECT_TRUE(find_program_address(sixteen, filled(9)));
}

TEST(ProgramAddress, TheFirstOffCurveBumpWins) {
  const Address program = filled(9), wallet = filled(0x42);
  const auto found = find_program_address({as_bytes("id"), BytesView(wallet)}, program);
  ASSERT_TRUE(found && found->has_value());
  const auto [address, bump] = **found;
  EXPECT_EQ(on_curve(address), false);
  // Bumps are tried from 255 down, so each bump above the winner must hash onto the curve; the
  // hash input is seeds, bump, program, then the marker text.
  for (int b = 255; b > bump; --b) {
    Bytes input;
    append(input, "id");
    append(input, wallet);
    input.push_back(static_cast<std::uint8_t>(b));
    append(input, program);
    append(input, "ProgramDerivedAddress");
    EXPECT_EQ(on_curve(crypto::sha256(input)), true) << b;
  }
}

TEST(OnCurve, EdgePoints) {
  // y = 1 (the neutral point), y = 0 and y = p - 1 are small-order points: on the curve.
  Address one{};
  one[0] = 1;
  Address zero{};
  Address minus_one = filled(0xFF);
  // Little-endian p − 1 = 2^255 − 20: lowest byte 0xEC, highest 0x7F.
  minus_one[0] = 0xEC;
  minus_one[31] = 0x7F;
  Address minus_one_signed = minus_one;
  minus_one_signed[31] |= 0x80;  // the sign bit is not read
  // y = p and y = 2^255 - 1 are not below p.
  Address p = filled(0xFF);
  p[0] = 0xED;
  p[31] = 0x7F;
  Address top = filled(0xFF);
  top[31] = 0x7F;
  // y = 2 has no x.
  Address two{};
  two[0] = 2;
  const std::pair<Address, bool> rows[] = {{one, true},     {zero, true}, {minus_one, true}, {minus_one_signed, true},
                                           {p, false},      {top, false}, {two, false}};
  for (const auto& [point, expected] : rows) EXPECT_EQ(on_curve(point), expected) << to_hex(point);
}

// ---- text forms ----

TEST(TextForms, AddressesAndSignatures) {
  EXPECT_EQ(parse_address("11111111111111111111111111111111"), Address{});
  EXPECT_EQ(parse_address("0OIl").error(), "not base58");
  EXPECT_EQ(parse_address("1111").error(), "not 32 bytes");
  // 45 leading ones decode to 45 zero bytes, too many for an address.
  EXPECT_EQ(parse_address(std::string(45, '1')).error(), "not 32 bytes");
  EXPECT_EQ(parse_address(std::string(100000, 'z')).error(), "not 32 bytes");
  // A bad character outranks the length fault even in text far too long.
  EXPECT_EQ(parse_address(std::string(100000, 'z') + "0").error(), "not base58");
  Signature s;
  s.fill(0xFF);
  EXPECT_EQ(parse_signature(signature_text(s)), s);
  EXPECT_EQ(parse_signature(address_text(filled(3))).error(), "not 64 bytes");
}

TEST(TextForms, Base64) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""}, {"66", "Zg=="}, {"666f", "Zm8="}, {"666f6f", "Zm9v"}, {"fbff", "+/8="}};
  for (const auto& [bytes, text] : rows) {
    EXPECT_EQ(base64_encode(hex(bytes)), text);
    EXPECT_EQ(base64_decode(text), hex(bytes)) << text;
  }
  // Refused: missing or short padding, nonzero leftover bits (Zh== and Zm9= against Zg== and
  // Zm8=), a newline, the URL-safe '-', and padding at the start or middle.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm9v\n", "Zm-v", "=Zm9", "Zg==Zg=="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tessary::chain
