#pragma once
// One binary secret in the Secret Service's default collection, found by the attributes service,
// user and target. Any failure to reach the service is reported, never papered over.
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace tessary::platform {

struct KeyringEntry {
  std::string service;
  std::string user;
  std::string target;
};

enum class KeyringFailure {
  Failed,       // the call failed, or no Secret Service could be reached
  Locked,       // the collection is locked, or access was refused
  NoSuchEntry,  // set or delete found nothing to act on
  BadForm,      // the stored secret could not be read back as written
  BadName,      // the service refused an attribute
  Ambiguous,    // more than one item matches
  Refused,      // any other refusal by the service
};

// None when no item matches.
Result<std::optional<SecretBytes>, KeyringFailure> keyring_get(const KeyringEntry& entry);
// Creates the item, or replaces the secret of the one that matches.
Status<KeyringFailure> keyring_set(const KeyringEntry& entry, BytesView secret);
Status<KeyringFailure> keyring_delete(const KeyringEntry& entry);

// Registers the keyring client's GLib types. GLib registers types on first use, and a type first
// registered on one thread while another is inside a class initialiser that needs it stops both for
// good. Call on the main thread before any other thread reaches the keyring.
void prepare_keyring_types();

}  // namespace tessary::platform
