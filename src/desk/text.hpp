#pragma once
// Small text helpers the desk shares: Unicode white space and UTF-8 checks over UTF-8 bytes.
#include <string>
#include <string_view>

namespace tessary::desk {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;
// Removes leading and trailing Unicode White_Space; malformed bytes are kept as they are.
std::string_view trim_space(std::string_view text) noexcept;
// Empty, or Unicode White_Space only.
inline bool is_blank(std::string_view text) noexcept { return trim_space(text).empty(); }
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace tessary::desk
