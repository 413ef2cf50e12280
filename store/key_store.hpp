#pragma once
// Where a profile key can be kept outside the profile folder: the credential-store interface, the
// names of a profile key's entry, and the system's own store over the Secret Service.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "store/error.hpp"

namespace tessary::store {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // None when there is no entry for the user.
  virtual Result<std::optional<SecretBytes>, StoreError> get(std::string_view user) = 0;
  virtual Status<StoreError> set(std::string_view user, BytesView secret) = 0;
  virtual Status<StoreError> remove(std::string_view user) = 0;
};

struct CredentialEntry {
  std::string service;  // "corvane/v0/store"
  std::string user;     // the profile id in lower-case hexadecimal
  std::string target;   // service, "/", user
  bool operator==(const CredentialEntry&) const = default;
};

CredentialEntry credential_entry(const ByteArray<16>& profile_id);
// The same, from the id already written in hexadecimal.
CredentialEntry credential_entry(std::string_view user);

// The system keyring (Secret Service). Unreachable means "it failed"; it never falls back to the folder.
std::shared_ptr<KeyStore> system_key_store();

}  // namespace tessary::store
