#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tessary {

// Lower-case hexadecimal.
std::string to_hex(BytesView b);
// Accepts either case; none on an odd length or a non-hex digit.
std::optional<Bytes> from_hex(std::string_view s);

}  // namespace tessary
