/*
 * Tests base58 encoding and decoding against fixed pairs, refusal of characters outside the
 * alphabet, and round trips at every length from 0 to 69 bytes. Each leading zero byte becomes one
 * '1' and back, so 32 zero bytes encode as 32 ones.
 */
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "core/base58.hpp"

namespace tessary::core {
namespace {

TEST(Base58, KnownTexts) {
  struct Case {
    std::string_view hex;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"0000287fb4cd", "11233QC4"},
  };
  for (const auto& c : cases) {
    const Bytes b = *from_hex(c.hex);
    EXPECT_EQ(base58_encode(b), c.text);
    EXPECT_EQ(base58_decode(c.text), b);
  }
  EXPECT_EQ(base58_encode(Bytes(32, 0)), std::string(32, '1'));
  // The system program's address.
  EXPECT_EQ(base58_decode("11111111111111111111111111111111"), Bytes(32, 0));
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  // Includes a space and a two-byte non-ASCII sequence; each must make decoding fail rather than
  // be skipped.
  for (std::string_view bad : {"0", "O", "I", "l", "abc0", "1 1", "+", "\xc3\xa9"}) {
    EXPECT_FALSE(base58_decode(bad)) << bad;
  }
}

TEST(Base58, RoundTripsEveryLengthAndLeadingZeros) {
  Bytes b;
  for (int len = 0; len < 70; ++len) {
    EXPECT_EQ(base58_decode(base58_encode(b)), b) << len;
    // Every third byte is zero, the first included, so leading and inner zeros are both exercised;
    // len * 37 wraps into the byte range.
    b.push_back(static_cast<std::uint8_t>(len % 3 == 0 ? 0 : len * 37));
  }
  const Bytes zeros_then_max = {0, 0, 0, 0xff, 0xff};
  EXPECT_EQ(base58_decode(base58_encode(zeros_then_max)), zeros_then_max);
}

}  // namespace
}  // namespace tessary::core
