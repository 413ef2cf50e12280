/*
 * Handles where a profile's 32-byte key lives: in a key store, under the hex of a random profile
 * id, or in a file in the profile folder. create_profile_key draws the key and id, and for a store
 * keeper refuses an existing entry, writes the key, then reads it back to confirm.
 * read_profile_key first requires the recorded keeper to match the chosen one, then loads from the
 * file or the store and checks the length. forget_profile_key removes the store entry only when
 * both keepers are the credential store.
 */
#include "store/key_keeper.hpp"

#include "base/hex.hpp"
#include "platform/atomic_file.hpp"

namespace tessary::store {

std::shared_ptr<KeyStore> KeyKeeperChoice::store() const {
  switch (kind_) {
    case Kind::SystemStore: return system_key_store();
    case Kind::Supplied: return store_;
    // Null for the folder keeper; each caller here reaches store() only on a non-folder path. The
    // return after the switch covers values outside the enum.
    case Kind::ProfileFolder: return nullptr;
  }
  return nullptr;
}

Result<NewProfileKey, StoreError> create_profile_key(const KeyKeeperChoice& choice, const StoreEnv& env) {
  NewProfileKey made;
  made.keeper = choice.keeper();
  if (!env.rng->fill(made.key.span())) return unexpected(StoreError::device_key("the local cipher failed"));
  if (!env.rng->fill(made.id)) return unexpected(StoreError::device_key("the random source failed"));
  // Nothing is written for the folder keeper; the key goes back to the caller in made.
  if (made.keeper == KeyKeeper::ProfileFolder) return made;

  const auto store = choice.store();
  // The entry name is the id in hex, the same form read_profile_key and forget_profile_key look
  // up.
  const std::string user = to_hex(made.id);
  auto existing = store->get(user);
  if (!existing) return unexpected(existing.error());
  // Never overwrite an entry this profile did not make; the existing secret is wiped as it goes.
  if (existing->has_value())
    return unexpected(StoreError::credential_store("an entry for this profile id already exists"));

  auto stored = store->set(user, made.key.view());
  if (!stored) return unexpected(stored.error());

  // The read-back proves the store keeps what it was given. On a mismatch the entry is removed, so
  // no wrong key stays under this id; the removal's own result is dropped because the returned
  // error already names the cause.
  auto back = store->get(user);
  if (!back) return unexpected(back.error());
  if (!back->has_value()) return unexpected(StoreError::make(StoreError::Kind::KeyLost));
  const SecretBytes& got = **back;
  if (got.size() != kProfileKeySize || !(got == SecretBytes(made.key.view()))) {
    (void)store->remove(user);
    return unexpected(StoreError::credential_store("it returned another key than was stored"));
  }
  return made;
}

Result<SecretArray<kProfileKeySize>, StoreError> read_profile_key(const std::filesystem::path& folder,
                                                                  const ProfileRecord& record,
                                                                  const KeyKeeperChoice& choice, const StoreEnv& env) {
  // Checked before any read, so a profile is never looked up with a keeper other than the recorded
  // one.
  if (record.keeper != choice.keeper()) {
    return unexpected(StoreError::keeper_mismatch(keeper_name(record.keeper), keeper_name(choice.keeper())));
  }

  SecretBytes secret;
  if (record.keeper == KeyKeeper::ProfileFolder) {
    auto read = platform::read_whole_file(folder / kLocalKeyFile, *env.files);
    if (!read) {
      // Only not-found at the open step means the key is lost; any other failure, at any step, is
      // reported as Io with its kind.
      if (read.error().step == platform::ReadFailure::Step::Open && read.error().kind == IoKind::NotFound) {
        return unexpected(StoreError::make(StoreError::Kind::KeyLost));
      }
      return unexpected(StoreError::io("reading the key file", read.error().kind));
    }
    secret = std::move(*read);
  } else {
    auto got = choice.store()->get(to_hex(record.id));
    if (!got) return unexpected(got.error());
    if (!got->has_value()) return unexpected(StoreError::make(StoreError::Kind::KeyLost));
    secret = std::move(**got);
  }

  // Applies to both sources: a key of the wrong length is rejected, not truncated or padded.
  if (secret.size() != kProfileKeySize) return unexpected(StoreError::rejected("the stored key is not a key"));
  return SecretArray<kProfileKeySize>(secret.view());
}

void forget_profile_key(const ProfileRecord& record, const KeyKeeperChoice& choice) {
  // Does nothing unless both the record and the choice use the credential store; a folder key is
  // left in place.
  if (record.keeper != KeyKeeper::CredentialStore || choice.keeper() != KeyKeeper::CredentialStore) return;
  (void)choice.store()->remove(to_hex(record.id));
}

}  // namespace tessary::store
