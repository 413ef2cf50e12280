#pragma once
// Plain base58 (no version byte, no checksum), as Solana writes addresses.
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tessary::core {

std::string base58_encode(BytesView bytes);
// None when a character lies outside the alphabet; the length is the caller's to check.
std::optional<Bytes> base58_decode(std::string_view text);

}  // namespace tessary::core
