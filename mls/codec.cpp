/*
 * Holds the out-of-line parts of the MLS codec: the writer's buffer growth and varint encoding,
 * and the reader's bounds-checked integer, raw, varint and length reads. Once an error is
 * recorded, each reader step returns zero or empty without moving, so later reads do nothing.
 */
#include "mls/codec.hpp"

#include <algorithm>

namespace tessary::mls {

// Copies into the new buffer, then wipes the old one before the swap frees it. For example, 300
// bytes at capacity 300 plus 4 more reserves max(304, 600, 256) = 600.
void Writer::grow(std::size_t n) {
  constexpr std::size_t kFirstCapacity = 256;
  Bytes grown;
  grown.reserve(std::max({out_.size() + n, 2 * out_.capacity(), kFirstCapacity}));
  grown.assign(out_.begin(), out_.end());
  wipe_vector(out_);
  out_.swap(grown);
}

// The two top bits carry the width: 0x3FFF is written as 7F FF and 0x4000 as 80 00 40 00. Past
// kMaxVectorLength nothing is written and only ok_ turns false.
void Writer::varint(std::uint64_t n) {
  if (n < 0x40) {
    u8(static_cast<std::uint8_t>(n));
  } else if (n < 0x4000) {
    u16(static_cast<std::uint16_t>(0x4000 | n));
  } else if (n <= kMaxVectorLength) {
    u32(static_cast<std::uint32_t>(0x80000000u | n));
  } else {
    ok_ = false;
  }
}

std::uint64_t Reader::be(int width) {
  if (!ok()) return 0;
  if (remaining() < static_cast<std::size_t>(width)) {
    fail(MlsError::Truncated);
    return 0;
  }
  const auto v = get_be(in_, pos_, width);
  pos_ += static_cast<std::size_t>(width);
  return v;
}

Bytes Reader::raw(std::size_t n) {
  if (!ok()) return {};
  if (remaining() < n) {
    fail(MlsError::Truncated);
    return {};
  }
  Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(pos_), in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

std::uint64_t Reader::varint() {
  if (!ok()) return 0;
  if (at_end()) {
    fail(MlsError::Truncated);
    return 0;
  }
  const std::uint8_t prefix = in_[pos_] >> 6;
  if (prefix == 3) {
    fail(MlsError::BadLength);
    return 0;
  }
  const int width = 1 << prefix;
  std::uint64_t v = be(width);
  if (!ok()) return 0;
  // Drops the two width bits. For example, 40 25 gives 0x25, which is below 0x40, so it fails as
  // non-minimal.
  v &= (std::uint64_t{1} << (8 * width - 2)) - 1;
  // The shortest form is the only valid one (RFC 9420 §2.1.2).
  const bool minimal = width == 1 || (width == 2 && v >= 0x40) || (width == 4 && v >= 0x4000);
  if (!minimal) {
    fail(MlsError::BadLength);
    return 0;
  }
  return v;
}

std::size_t Reader::length() {
  const auto n = varint();
  if (!ok()) return 0;
  if (n > remaining()) {
    fail(MlsError::Truncated);
    return 0;
  }
  return static_cast<std::size_t>(n);
}

}  // namespace tessary::mls
