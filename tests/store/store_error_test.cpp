/*
 * Checks that each StoreError factory, rendered through to_string, yields one fixed sentence
 * behind a "store: " prefix, and pins the numeric value of Kind::BadName.
 */
#include <gtest/gtest.h>

#include "store/error.hpp"

namespace tessary::store {
namespace {

TEST(StoreError, Texts) {
  struct Case {
    StoreError error;
    std::string_view text;
  };
  // Each factory fills its own part of the text: io adds the action and a phrase for the IoKind,
  // rejected and bad_records put a label before the detail, and keeper_mismatch puts both keeper
  // names into one sentence.
  const Case cases[] = {
      {StoreError::io("reading the key file", IoKind::PermissionDenied),
       "store: reading the key file: permission denied"},
      {StoreError::make(StoreError::Kind::InUse), "store: the profile is open in another process"},
      {StoreError::rejected("truncated"), "store: file rejected: truncated"},
      {StoreError::unknown_version(7), "store: unknown sealed format version 7"},
      {StoreError::bad_records("reading the records met an early end"),
       "store: records: reading the records met an early end"},
      {StoreError::keeper_mismatch("the profile folder (unprotected)", "the credential store"),
       "store: this profile keeps its key in the profile folder (unprotected), not in the credential store"},
      {StoreError::credential_store("it failed"), "store: credential store: it failed"},
      {StoreError::make(StoreError::Kind::BadName), "store: a sealed file name is 1 to 64 of a-z, 0-9 and -"},
  };
  for (const auto& c : cases) EXPECT_EQ(store::to_string(c.error), c.text);
  // A kind added or moved ahead of BadName changes this value and fails here.
  EXPECT_EQ(static_cast<int>(StoreError::Kind::BadName), 15);
}

}  // namespace
}  // namespace tessary::store
