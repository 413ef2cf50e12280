/*
 * Encodes and decodes the fixed 183-byte blob pointer. In order it holds a version byte 1, a
 * 32-byte context and a 32-byte key. Then come chunks in 2 and length in 4 big-endian bytes, a
 * 48-byte digest and a 64-byte last. Their offsets are 0, 1, 33, 65, 67, 71 and 119.
 */
#include "core/pointer.hpp"

#include <algorithm>

namespace tessary::core {

Bytes encode_blob_pointer(const Pointer& p) {
  Bytes out;
  out.reserve(kPointerSize);
  out.push_back(1);
  append(out, p.context);
  append(out, p.key.view());
  put_be(out, p.chunks, 2);
  put_be(out, p.length, 4);
  append(out, p.digest);
  append(out, p.last);
  return out;
}

Result<Pointer, CoreError> decode_blob_pointer(BytesView bytes) {
  // Length is checked before the version so that the fixed offsets below stay in range.
  if (bytes.size() != kPointerSize) return unexpected(CoreError::bad_length("pointer", bytes.size()));
  if (bytes[0] != 1) return unexpected(CoreError::unknown_version("pointer", bytes[0]));
  Pointer p;
  std::copy_n(bytes.begin() + 1, 32, p.context.begin());
  p.key = SecretArray<32>(bytes.subspan(33, 32));
  p.chunks = static_cast<std::uint16_t>(get_be(bytes, 65, 2));
  p.length = static_cast<std::uint32_t>(get_be(bytes, 67, 4));
  std::copy_n(bytes.begin() + 71, 48, p.digest.begin());
  std::copy_n(bytes.begin() + 119, 64, p.last.begin());
  return p;
}

}  // namespace tessary::core
