/*
 * Encodes and decodes the invitation payload: encoding writes each byte string behind a big-endian
 * u32 length and ends with the u64 start slot, and decoding reads the two fields with take_field,
 * sharing one running offset, then requires exactly eight bytes left for the slot.
 */
#include "engine/payload.hpp"

#include <limits>

namespace tessary::engine {

namespace {

// Reads a u32 length and that many bytes; none when either runs past the end.
std::optional<Bytes> take_field(BytesView b, std::size_t& at) {
  if (b.size() - at < 4) return std::nullopt;
  const auto len = static_cast<std::size_t>(get_be(b, at, 4));
  at += 4;
  if (b.size() - at < len) return std::nullopt;
  Bytes out(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
  at += len;
  return out;
}

}  // namespace

std::optional<Bytes> encode_invitation_payload(BytesView welcome, BytesView ratchet_tree, std::uint64_t start_slot) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (welcome.size() > kMax || ratchet_tree.size() > kMax) return std::nullopt;
  Bytes out;
  out.reserve(16 + welcome.size() + ratchet_tree.size());
  put_be(out, welcome.size(), 4);
  append(out, welcome);
  put_be(out, ratchet_tree.size(), 4);
  append(out, ratchet_tree);
  put_be(out, start_slot, 8);
  return out;
}

std::optional<InvitationPayload> decode_invitation_payload(BytesView bytes) {
  std::size_t at = 0;
  auto welcome = take_field(bytes, at);
  if (!welcome) return std::nullopt;
  auto tree = take_field(bytes, at);
  if (!tree) return std::nullopt;
  // A 3-byte Welcome and a 2-byte tree encode to 4+3+4+2+8 = 21 bytes; a trailing extra byte or a
  // missing one fails here.
  if (bytes.size() - at != 8) return std::nullopt;
  return InvitationPayload{std::move(*welcome), std::move(*tree), get_be(bytes, at, 8)};
}

}  // namespace tessary::engine
