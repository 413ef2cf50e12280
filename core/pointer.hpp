#pragma once
// The 183-byte record that names a blob stored in chunks on the ledger.
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/error.hpp"

namespace tessary::core {

inline constexpr std::size_t kPointerSize = 183;

struct Pointer {
  ByteArray<32> context{};
  SecretArray<32> key;  // wiped whenever a pointer is dropped
  std::uint16_t chunks = 0;
  std::uint32_t length = 0;
  ByteArray<48> digest{};
  ByteArray<64> last{};
};

Bytes encode_blob_pointer(const Pointer& p);
Result<Pointer, CoreError> decode_blob_pointer(BytesView bytes);

}  // namespace tessary::core
