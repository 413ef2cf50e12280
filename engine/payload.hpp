#pragma once
// The invitation payload a blob carries: u32 length and the Welcome, u32 length and the ratchet
// tree, then the u64 start slot of the invited epoch. Big-endian.
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace tessary::engine {

struct InvitationPayload {
  Bytes welcome;
  Bytes ratchet_tree;
  std::uint64_t start_slot = 0;
  bool operator==(const InvitationPayload&) const = default;
};

// None when either byte string does not fit a u32 length.
std::optional<Bytes> encode_invitation_payload(BytesView welcome, BytesView ratchet_tree, std::uint64_t start_slot);
// Accepts exactly the shape above and nothing else.
std::optional<InvitationPayload> decode_invitation_payload(BytesView bytes);

}  // namespace tessary::engine
