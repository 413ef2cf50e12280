#pragma once
// The key keeper: makes the 32-byte profile key, stores it with its keeper, reads it back, and
// removes a half-made credential entry.
#include <filesystem>
#include <memory>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "store/error.hpp"
#include "store/key_store.hpp"
#include "store/profile.hpp"

namespace tessary::store {

// Chosen by the caller of every profile-store operation.
class KeyKeeperChoice {
 public:
  enum class Kind { SystemStore, ProfileFolder, Supplied };

  static KeyKeeperChoice system_store() { return KeyKeeperChoice(Kind::SystemStore, nullptr); }
  static KeyKeeperChoice profile_folder() { return KeyKeeperChoice(Kind::ProfileFolder, nullptr); }
  static KeyKeeperChoice supplied(std::shared_ptr<KeyStore> store) {
    return KeyKeeperChoice(Kind::Supplied, std::move(store));
  }

  Kind kind() const noexcept { return kind_; }
  // What the profile record stores for this choice: either store kind is the credential store.
  KeyKeeper keeper() const noexcept {
    return kind_ == Kind::ProfileFolder ? KeyKeeper::ProfileFolder : KeyKeeper::CredentialStore;
  }
  // The store to use; null for the profile folder.
  std::shared_ptr<KeyStore> store() const;

 private:
  KeyKeeperChoice(Kind kind, std::shared_ptr<KeyStore> store) : kind_(kind), store_(std::move(store)) {}
  Kind kind_;
  std::shared_ptr<KeyStore> store_;
};

struct NewProfileKey {
  KeyKeeper keeper = KeyKeeper::CredentialStore;
  ByteArray<16> id{};
  SecretArray<kProfileKeySize> key;
};

// Draws key and id and, for a store keeper, stores the key and reads it back to be sure.
Result<NewProfileKey, StoreError> create_profile_key(const KeyKeeperChoice& choice, const StoreEnv& env = {});

Result<SecretArray<kProfileKeySize>, StoreError> read_profile_key(const std::filesystem::path& folder,
                                                                  const ProfileRecord& record,
                                                                  const KeyKeeperChoice& choice,
                                                                  const StoreEnv& env = {});

// Removes a store-kept key after a failed creation; errors are ignored, the folder keeper does nothing.
void forget_profile_key(const ProfileRecord& record, const KeyKeeperChoice& choice);

}  // namespace tessary::store
