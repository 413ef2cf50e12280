/*
 * Adapts the platform keyring calls to the KeyStore interface and names the keyring entry that
 * holds each profile key. A user string goes through credential_entry to a service, user and
 * target triple, keyring_entry hands that triple to the platform, and every keyring failure comes
 * back as a credential-store StoreError carrying a short phrase. system_key_store hands out one
 * shared instance made on first use.
 */
#include "store/key_store.hpp"

#include "base/hex.hpp"
#include "core/labels.hpp"
#include "platform/secret_service.hpp"

namespace tessary::store {
namespace {

// Picks the phrase a credential-store error carries, so the person sees why the keyring said no.
std::string_view failure_phrase(platform::KeyringFailure f) {
  using F = platform::KeyringFailure;
  switch (f) {
    case F::Failed: return "it failed";
    case F::Locked: return "it is locked or refused access";
    case F::NoSuchEntry: return "it holds no such entry";
    case F::BadForm: return "the entry is not in the expected form";
    case F::BadName: return "it refused the entry name";
    case F::Ambiguous: return "more than one entry matches";
    case F::Refused: return "it refused the request";
  }
  // Reached only for a failure value the switch does not name.
  return "it failed";
}

platform::KeyringEntry keyring_entry(std::string_view user) {
  const CredentialEntry e = credential_entry(user);
  return {e.service, e.user, e.target};
}

class SecretServiceKeyStore final : public KeyStore {
 public:
  Result<std::optional<SecretBytes>, StoreError> get(std::string_view user) override {
    auto r = platform::keyring_get(keyring_entry(user));
    if (!r) return unexpected(StoreError::credential_store(failure_phrase(r.error())));
    return std::move(*r);
  }
  Status<StoreError> set(std::string_view user, BytesView secret) override {
    auto r = platform::keyring_set(keyring_entry(user), secret);
    if (!r) return unexpected(StoreError::credential_store(failure_phrase(r.error())));
    return {};
  }
  Status<StoreError> remove(std::string_view user) override {
    auto r = platform::keyring_delete(keyring_entry(user));
    if (!r) return unexpected(StoreError::credential_store(failure_phrase(r.error())));
    return {};
  }
};

}  // namespace

CredentialEntry credential_entry(std::string_view user) {
  CredentialEntry e;
  e.service = std::string(core::kLabelStore);
  e.user = std::string(user);
  // For user "ab12" the target is the service name followed by "/ab12".
  e.target = e.service + "/" + e.user;
  return e;
}

// The id's hex text becomes the user, so both overloads name the same entry for the same profile.
CredentialEntry credential_entry(const ByteArray<16>& profile_id) { return credential_entry(to_hex(profile_id)); }

std::shared_ptr<KeyStore> system_key_store() {
  // A function-local static, made once with thread-safe initialisation and shared by every caller.
  static const auto store = std::make_shared<SecretServiceKeyStore>();
  return store;
}

}  // namespace tessary::store
