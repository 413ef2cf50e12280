/*
 * Converts between bytes and base58 text by repeated base conversion on a little-endian digit
 * buffer. Each leading zero byte is written as the alphabet's first character, '1', and is read
 * back the same way.
 */
#include "core/base58.hpp"

#include <array>

namespace tessary::core {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 128> make_digits() {
  std::array<std::int8_t, 128> t{};
  // -1 marks characters outside the alphabet; bytes from 128 up are rejected before the table is
  // indexed.
  for (auto& d : t) d = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDigits = make_digits();

}  // namespace

std::string base58_encode(BytesView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Little-endian base-58 digits.
  std::vector<std::uint8_t> digits;
  // Only a capacity estimate; push_back grows the buffer when more digits are needed.
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    // Multiplies the number so far by 256 and adds the byte. Example: {0x00, 0x3a} gives one '1',
    // then 58 becomes digits 0 and 1, so the output is "121".
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry != 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // Little-endian bytes.
  Bytes buf;
  buf.reserve(text.size() * 733 / 1000 + 1);
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 128 || kDigits[c] < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(kDigits[c]);
    for (auto& b : buf) {
      // Multiplies by 58 and adds the digit, so "121" decodes back to {0x00, 0x3a}, and text of
      // only '1's decodes to that many zero bytes.
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry != 0) {
      buf.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), buf.rbegin(), buf.rend());
  return out;
}

}  // namespace tessary::core
