#pragma once
// A position on the ledger. Ordered by slot, then signature as unsigned bytes, then instruction.
#include <compare>
#include <cstdint>

#include "base/bytes.hpp"

namespace tessary::store {

struct Pos {
  std::uint64_t slot = 0;
  ByteArray<64> signature{};
  std::uint16_t instruction = 0;

  auto operator<=>(const Pos&) const = default;
  bool operator==(const Pos&) const = default;
};

}  // namespace tessary::store
