/*
 * UTF-8 helpers built on one decoder, decode_at, which reads a single sequence and rejects
 * overlong forms, surrogates and values above U+10FFFF. is_valid_utf8 fails on the first bad
 * sequence. trim_space and lossy_utf8 instead step one byte past each malformed byte, keeping or
 * replacing it without stopping the walk.
 */
#include "src/desk/text.hpp"

#include <cstdint>
#include <optional>

namespace tessary::desk {
namespace {

struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};

// One UTF-8 sequence at `i`, or none when it is malformed (overlong, surrogate, past U+10FFFF).
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead byte sets the length and its payload bits: 110xxxxx starts two bytes, 1110xxxx three
  // and 11110xxx four. A continuation byte, or any byte from 0xF8 up, is refused as a lead.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused as overlong. ED A0 80
  // decodes to 0xD800, a surrogate, and is refused too.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return Decoded{c, n};
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::string_view trim_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_at(text, begin);
    // A malformed byte stops the leading trim, so it is kept.
    if (!d || !is_white_space(d->code)) break;
    begin += d->length;
  }
  // Walk forward from `begin` remembering where the last non-space character ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto d = decode_at(text, i);
    const std::size_t len = d ? d->length : 1;
    // Malformed bytes count as content one byte at a time, so trailing white space after them is
    // still trimmed.
    if (!d || !is_white_space(d->code)) end = i + len;
    i += len;
  }
  return text.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    if (d) {
      out.append(text.substr(i, d->length));
      i += d->length;
    } else {
      // Writes one U+FFFD for each bad byte, then resumes at the next byte.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace tessary::desk
