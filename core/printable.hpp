#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::core {

// The text's characters in order without control characters (U+0000-U+001F, U+007F-U+009F),
// stopping once `limit` characters are kept. Malformed UTF-8 bytes are dropped.
std::string keep_printable_chars(std::string_view text, std::size_t limit);

}  // namespace tessary::core
