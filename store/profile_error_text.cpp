/*
 * Maps each StoreError kind to the sentence shown to a person; kinds not listed fall back to the
 * error's own to_string text. Among the listed kinds, only CredentialStore puts the error's phrase
 * into the sentence.
 */
#include "store/profile_error_text.hpp"

#include <fmt/format.h>

namespace tessary::store {

std::string profile_error_text(const StoreError& e) {
  using K = StoreError::Kind;
  switch (e.kind) {
    case K::InUse: return "This profile is open in another window. Close that window, then try again.";
    case K::Rejected: return "A file in this profile is damaged or cut short, so it cannot be read.";
    case K::UnknownVersion:
      return "This profile was saved by a newer version of the app. Install that version to open it.";
    case K::SealedOpen:
      return "A file in this profile did not open with the profile's key: it was changed, or it comes from another "
             "profile.";
    case K::NoKeyStore:
      return "This computer has no credential store the app can use, so it cannot keep the key that seals the "
             "profile.";
    case K::KeyLost:
      return "The system keyring no longer holds the key this profile was sealed with, so the profile cannot be "
             "opened and nothing in it can be read on this computer.";
    // With the locked phrase from the keyring adapter this reads "The system keyring refused: it
    // is locked or refused access."
    case K::CredentialStore: return fmt::format("The system keyring refused: {}.", e.phrase);
    case K::KeeperMismatch:
      return "This profile keeps its key somewhere this app does not look (it was made by a developer build), so the "
             "app cannot open it.";
    default: return to_string(e);
  }
}

}  // namespace tessary::store
