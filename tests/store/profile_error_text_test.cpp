/*
 * Pins the sentence profile_error_text gives for each kind of StoreError. Kinds a user can act on
 * get their own sentence, and the credential-store kind carries its detail into it. All other
 * kinds fall back to the error's own to_string text.
 */
#include "store/profile_error_text.hpp"

#include <gtest/gtest.h>

namespace tessary::store {
namespace {

TEST(ProfileErrorText, SentencesByKind) {
  using K = StoreError::Kind;
  struct Case {
    StoreError error;
    const char* text;
  } cases[] = {
      {StoreError::make(K::InUse), "This profile is open in another window. Close that window, then try again."},
      {StoreError::rejected("trailing bytes"), "A file in this profile is damaged or cut short, so it cannot be read."},
      {StoreError::unknown_version(2),
       "This profile was saved by a newer version of the app. Install that version to open it."},
      {StoreError::make(K::SealedOpen),
       "A file in this profile did not open with the profile's key: it was changed, or it comes from another "
       "profile."},
      {StoreError::make(K::NoKeyStore),
       "This computer has no credential store the app can use, so it cannot keep the key that seals the profile."},
      {StoreError::make(K::KeyLost),
       "The system keyring no longer holds the key this profile was sealed with, so the profile cannot be opened and "
       "nothing in it can be read on this computer."},
      {StoreError::credential_store("it is locked or refused access"),
       "The system keyring refused: it is locked or refused access."},
      {StoreError::keeper_mismatch("the credential store", "the profile folder (unprotected)"),
       "This profile keeps its key somewhere this app does not look (it was made by a developer build), so the app "
       "cannot open it."},
      // Everything else is the store error's own text.
      {StoreError::protect("the profile folder's owner could not be read"),
       "store: could not restrict the profile: the profile folder's owner could not be read"},
      {StoreError::io("reading the key file", IoKind::PermissionDenied),
       "store: reading the key file: permission denied"},
      {StoreError::make(K::NoProfile), "store: no profile there"},
      {StoreError::make(K::BadName), "store: a sealed file name is 1 to 64 of a-z, 0-9 and -"},
  };
  // Rejected, unknown-version and keeper-mismatch errors drop their detail from the sentence. The
  // credential-store detail is kept and followed by a period.
  for (const auto& c : cases) EXPECT_EQ(profile_error_text(c.error), c.text);
}

}  // namespace
}  // namespace tessary::store
