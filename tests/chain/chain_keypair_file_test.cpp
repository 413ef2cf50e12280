/*
 * Checks parse_payer_keypair_file on a JSON array of 64 byte values, a 32-byte seed followed by
 * its public key. It covers the spellings that are accepted, each malformed-input message, a
 * public key that does not match its seed, the 4096-byte size cap, and a missing file. Every case
 * writes its text to key.json in the fixture's temporary directory and parses that file.
 */
#include <gtest/gtest.h>

#include <string>

#include "chain/keypair_file.hpp"
#include "tests/chain/ledger_fixture.hpp"

namespace tessary::chain {
namespace {

using crypto::PayerKeyError;
using testing::TempDir;

// The values of a matching pair: seed 1..32, then its public key.
std::vector<int> pair_values() {
  // Seed bytes 1 to 32, then the public key derived from that seed, giving the 64 values a valid
  // file holds.
  SecretArray<32> seed;
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  const auto k = crypto::payer_from_seed(seed);
  std::vector<int> v;
  for (std::size_t i = 0; i < 32; ++i) v.push_back(static_cast<int>(i + 1));
  for (const auto b : k.public_key()) v.push_back(b);
  return v;
}

std::string join(const std::vector<int>& v, std::string_view sep = ",") {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += sep;
    s += std::to_string(v[i]);
  }
  return s;
}

struct KeypairFile : ::testing::Test {
  TempDir dir;
  // Overwrites the same key.json on every call, so one row's text never carries into the next.
  Result<crypto::PayerKeypair, PayerKeyError> parse(std::string_view text) {
    const auto path = dir.path() / "key.json";
    testing::write_raw(path, as_bytes(text));
    return parse_payer_keypair_file(path);
  }
};

TEST_F(KeypairFile, AcceptsTheUsualFormWithWhitespaceAnywhere) {
  const auto v = pair_values();
  for (const std::string& text : {"[" + join(v) + "]", "  \t[\n" + join(v, " ,\r\n ") + "\n]\n",
                                  "[001" + join(v).substr(1) + "]\n"}) {
    const auto got = parse(text);
    ASSERT_TRUE(got) << format_payer_key_error(got.error());
    // The last seed value is 32, so the seed came from the first 32 numbers.
    EXPECT_EQ(got->seed()[31], 32);
  }
}

TEST_F(KeypairFile, Malformed) {
  const auto v = pair_values();
  const std::string body = join(v);
  auto first63 = v;
  first63.pop_back();
  auto with65 = v;
  with65.push_back(0);
  auto with_256 = v;
  with_256[5] = 256;
  // "0255" is refused as a byte value while "001" is accepted, "[]" fails on the missing first
  // byte, and with a 66th element x the count error is reported rather than the bad token.
  const std::pair<std::string, std::string_view> rows[] = {
      {"", "not a JSON array"},
      {"  {}", "not a JSON array"},
      {"[]", "expected a byte value"},
      {"[" + join(first63) + "]", "not 64 bytes"},
      {"[" + join(with65) + "]", "not 64 bytes"},
      {"[" + join(with65) + ",x]", "not 64 bytes"},
      {"[" + join(with_256) + "]", "value above 255"},
      {"[0255," + body + "]", "expected a byte value"},
      {"[" + body + ",]", "expected a byte value"},
      {"[1,,2]", "expected a byte value"},
      {"[-1]", "expected a byte value"},
      {"[" + body, "expected a comma or a closing bracket"},
      {"[" + body + ";", "expected a comma or a closing bracket"},
      {"[" + body + "] x", "trailing text"},
      {"[" + body + "]]", "trailing text"},
  };
  for (const auto& [text, reason] : rows) {
    const auto got = parse(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), (PayerKeyError{PayerKeyError::Kind::Malformed, std::string(reason)})) << text;
  }
  EXPECT_EQ(format_payer_key_error(parse("").error()), "the payer keypair file is malformed: not a JSON array");
}

TEST_F(KeypairFile, MismatchSizeAndIo) {
  auto v = pair_values();
  // Flips the low bit of value 40, which is inside the public half (values 32 to 63), so the pair
  // parses but no longer matches its seed.
  v[40] ^= 1;
  EXPECT_EQ(parse("[" + join(v) + "]").error().kind, PayerKeyError::Kind::PublicMismatch);

  // 4096 bytes pass the size check; 4097 are refused before any parsing.
  const std::string body = "[" + join(pair_values()) + "]";
  // Spaces that pad the file to exactly 4096 bytes still parse, since whitespace after the closing
  // bracket is allowed.
  EXPECT_TRUE(parse(body + std::string(4096 - body.size(), ' ')));
  EXPECT_EQ(parse(std::string(4097, ' ')).error(), (PayerKeyError{PayerKeyError::Kind::Malformed, "file too large"}));

  const auto missing = parse_payer_keypair_file(dir.path() / "absent.json");
  // A missing file is an Io error, and its text follows the "cannot read the payer keypair file"
  // prefix.
  EXPECT_EQ(missing.error(), (PayerKeyError{PayerKeyError::Kind::Io, "entity not found"}));
  EXPECT_EQ(format_payer_key_error(missing.error()), "cannot read the payer keypair file: entity not found");
}

}  // namespace
}  // namespace tessary::chain
