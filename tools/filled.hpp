#pragma once

#include <cstdint>

#include "base/bytes.hpp"

namespace tessary::tools {

// A 32-byte value (key, wallet, tag, address) with every byte `b`: distinct and easy to read.
inline ByteArray<32> filled(std::uint8_t b) {
  ByteArray<32> a;
  a.fill(b);
  return a;
}

}  // namespace tessary::tools
