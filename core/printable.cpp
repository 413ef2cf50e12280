/*
 * Filters text to printable characters. It decodes UTF-8 one sequence at a time, skips malformed
 * bytes and control code points, and counts kept code points against a limit.
 */
#include "core/printable.hpp"

#include <cstdint>

namespace tessary::core {
namespace {

// Length of a well-formed UTF-8 sequence at s[i], with its code point; 0 when malformed.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong forms (C0 80 decodes to 0, under the two-byte minimum 0x80), code points
  // above U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string keep_printable_chars(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < limit;) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      // Skipping one byte lets decoding pick up at the next lead byte; a sequence cut off by the
      // end of the text is dropped this way byte by byte.
      ++i;
      continue;
    }
    if (!(cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f))) {
      out.append(text.substr(i, len));
      // The limit counts code points, not bytes; a limit of 0 yields an empty string.
      ++kept;
    }
    i += len;
  }
  return out;
}

}  // namespace tessary::core
