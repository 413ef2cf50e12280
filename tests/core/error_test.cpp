/*
 * Pins the exact text core::to_string gives each CoreError kind, including blob rejections that
 * wrap a ChunkSetError, and pins the numeric values of two Kind enumerators.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tessary {
namespace {

using core::ChunkSetError;
using core::CoreError;

TEST(CoreError, Texts) {
  struct Case {
    CoreError error;
    std::string_view text;
  };
  // Class bytes print as 0x and two lowercase hex digits and cipher suites as four;
  // key_package_lifetime prints its first argument, the time judged at, last.
  const Case cases[] = {
      {CoreError::empty_instruction(), "empty instruction data"},
      {CoreError::too_short("frame header", 4, 3), "frame header: need at least 4 bytes, got 3"},
      {CoreError::bad_length("pointer", 182), "pointer: length 182 is not allowed"},
      {CoreError::unknown_version("pointer", 2), "pointer: version 2 is not read here"},
      {CoreError::wrong_class(2, 7), "expected class 0x02, got 0x07"},
      {CoreError::wrong_class(0, 255), "expected class 0x00, got 0xff"},
      {CoreError::not_opened(), "sealed bytes did not open"},
      {CoreError::frame_length(10, 4), "frame declares 10 body bytes but only 4 follow"},
      {CoreError::padding(), "padding is not zero or not the minimum"},
      {CoreError::over_limit("frame body", 16777216, 16777215),
       "frame body: 16777216 bytes is over the limit of 16777215"},
      {CoreError::blob_rejected(ChunkSetError::incomplete(3)), "blob rejected: Incomplete { missing: 3 }"},
      {CoreError::blob_rejected(ChunkSetError::index_out_of_range(4, 2)),
       "blob rejected: IndexOutOfRange { index: 4, chunks: 2 }"},
      {CoreError::blob_rejected(ChunkSetError::length(10, 9)), "blob rejected: Length { expected: 10, got: 9 }"},
      {CoreError::blob_rejected(ChunkSetError::over_limit(700, 5000000)),
       "blob rejected: OverLimit { chunks: 700, length: 5000000 }"},
      {CoreError::blob_rejected(ChunkSetError::hash()), "blob rejected: Hash"},
      {CoreError::cipher_suite(1), "cipher suite 0x0001 is not allowed"},
      {CoreError::ordering_rejected(core::OrderingError::Conflict), "ordering inputs rejected: Conflict"},
      {CoreError::slot_overflow(), "slot number overflow"},
      {CoreError::time_overflow(), "time overflow"},
      {CoreError::key_package_lifetime(5, 10, 20), "key package valid from 10 until before 20, judged at 5"},
      {CoreError::library("no pending commit"), "library error: no pending commit"},
  };
  // Whole strings are compared, so any change in wording or number format fails.
  for (const auto& c : cases) EXPECT_EQ(core::to_string(c.error), c.text);
  // The kind order is what callers match on.
  EXPECT_EQ(static_cast<int>(CoreError::Kind::Library), 15);
  // Inserting or reordering kinds ahead of these two shifts their values and fails this test.
  EXPECT_EQ(static_cast<int>(ChunkSetError::Kind::OverLimit), 6);
}

}  // namespace
}  // namespace tessary
