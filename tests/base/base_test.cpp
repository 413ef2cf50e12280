/*
 * Tests hex encoding and its refusals, the errno-to-IoKind mapping with each kind's name and
 * description, and SecretBytes move, comparison, append and resize.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/hex.hpp"
#include "base/io_kind.hpp"
#include "base/secret.hpp"

namespace tessary {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  const Bytes b{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "007fabff");
  // Decoding accepts upper- and lowercase digits, while encoding gives lowercase.
  EXPECT_EQ(from_hex("007FABff"), b);
  // An odd number of digits is refused, as are non-hex characters like "zz".
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

TEST(IoKind, ErrnoTable) {
  struct Case {
    int err;
    std::string_view name;
    std::string_view description;
  };
  // EPERM and EACCES both map to PermissionDenied, and an errno outside the table, such as 12345,
  // falls to Other.
  const Case cases[] = {
      {ENOENT, "NotFound", "entity not found"},
      {EPERM, "PermissionDenied", "permission denied"},
      {EACCES, "PermissionDenied", "permission denied"},
      {EOPNOTSUPP, "Unsupported", "unsupported"},
      {ENFILE, "TooManyOpenFiles", "too many open files"},
      {ENAMETOOLONG, "InvalidFilename", "invalid filename"},
      {EIO, "InputOutputError", "input/output error"},
      {12345, "Other", "other error"},
  };
  for (const auto& c : cases) {
    const IoKind k = io_kind_from_errno(c.err);
    // Streaming the errno labels any failure with the case that caused it.
    EXPECT_EQ(io_kind_name(k), c.name) << c.err;
    EXPECT_EQ(io_kind_description(k), c.description) << c.err;
  }
  EXPECT_EQ(io_kind_description(IoKind::UnexpectedEof), "unexpected end of file");
  EXPECT_EQ(io_kind_name(IoKind::Other), "Other");
}

TEST(SecretBytes, MoveLeavesSourceEmptyAndCompares) {
  SecretBytes a{1, 2, 3};
  SecretBytes b(std::move(a));
  // The moved-from source is expected to be empty, not left holding a copy of the secret.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b, (SecretBytes{1, 2, 3}));
  EXPECT_FALSE(b == (SecretBytes{1, 2, 4}));
  b.append(Bytes{4, 5});
  EXPECT_EQ(b, (SecretBytes{1, 2, 3, 4, 5}));
  b.resize(2);
  EXPECT_EQ(b, (SecretBytes{1, 2}));
}

}  // namespace
}  // namespace tessary
