#include <gtest/gtest.h>

#include "core/printable.hpp"

namespace tessary::core {
namespace {

TEST(KeepPrintableChars, DropsControlsAndCountsCharacters) {
  struct Case {
    std::string_view in;
    std::size_t limit;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", 100, "plain"},
      {"a\nb\tc\x7f" "d", 100, "abcd"},
      {"a\xc2\x85" "b", 100, "ab"},           // U+0085 is a C1 control
      {"a\xc2\x9f" "b\xc2\xa0", 100, "ab\xc2\xa0"},  // U+009F is the last C1 control; U+00A0 is kept
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},  // counts characters, not bytes
      {"abc", 0, ""},
      {"a\xff" "b", 100, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_printable_chars(c.in, c.limit), c.out) << c.in;
}

}  // namespace
}  // namespace tessary::core
