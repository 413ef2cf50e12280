#pragma once
// Lookups and counters over the records that several steps of the engine share.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/bytes.hpp"

namespace tessary::engine {

// A read bounded by no slot.
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

inline bool same_id(BytesView a, BytesView b) { return std::ranges::equal(a, b); }

// Counters stop at the top rather than wrap to zero.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kNoLimit - b ? kNoLimit : a + b;
}

// The conversation or message with this id in `records` (const or not), or null.
template <class Records>
auto find_conversation(Records& records, BytesView id) -> decltype(&records.conversations.front()) {
  for (auto& c : records.conversations) {
    if (same_id(c.id, id)) return &c;
  }
  return nullptr;
}

template <class Records>
auto find_message(Records& records, std::uint64_t id) -> decltype(&records.messages.front()) {
  for (auto& m : records.messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace tessary::engine
