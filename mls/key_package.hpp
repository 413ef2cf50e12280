#pragma once
// Key packages (RFC 9420 §10): building with fresh HPKE keys, validating, the KeyPackageRef, and
// keeping the private halves in the caller's storage under the reference.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "mls/error.hpp"
#include "mls/messages.hpp"
#include "mls/storage.hpp"
#include "mls/suite.hpp"

namespace tessary::mls {

// What the caller decides about a new key package.
struct KeyPackageParams {
  Credential credential;
  SecretBytes signature_private_key;  // the 32-byte Ed25519 seed; its public half goes into the leaf
  Lifetime lifetime;
  Capabilities capabilities;
  std::vector<Extension> extensions;       // key-package extensions, e.g. last_resort_extension()
  std::vector<Extension> leaf_extensions;  // leaf-node extensions
};

// A key package with its private halves.
struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes ref;
  SecretBytes init_private_key;
  SecretBytes encryption_private_key;
};

// The empty-bodied extension that marks a key package as reusable (type 0x000A).
Extension last_resort_extension();
bool is_last_resort(const KeyPackage& kp);

// KeyPackageRef = RefHash("MLS 1.0 KeyPackage Reference", KeyPackage).
Result<Bytes, MlsError> key_package_ref(const CipherSuite& s, const KeyPackage& kp);

// Signs a new key package with fresh init and leaf encryption key pairs from `rng`.
Result<KeyPackageBundle, MlsError> build_key_package(const CipherSuite& s, const KeyPackageParams& params,
                                                     Rng& rng);

// The same, with the private halves kept in `store` under the new package's reference.
Result<KeyPackageBundle, MlsError> build_key_package(const CipherSuite& s, const KeyPackageParams& params,
                                                     KeyValueStore& store, Rng& rng);

// not_before <= at < not_after, in UNIX seconds.
bool lifetime_valid_at(const Lifetime& lifetime, std::uint64_t at) noexcept;

// Checks a received key package: a suite of the table (and `expected_suite` when given), MLS 1.0,
// a key-package leaf valid at `at`, both signatures, and distinct init and encryption keys.
Status<MlsError> validate_key_package(const KeyPackage& kp, std::uint64_t at,
                                      std::optional<std::uint16_t> expected_suite = std::nullopt);

// Private halves in storage, keyed by the reference.
void store_key_package(KeyValueStore& store, const KeyPackageBundle& bundle);
Result<KeyPackageBundle, MlsError> load_key_package(const KeyValueStore& store, BytesView ref);
void delete_key_package(KeyValueStore& store, BytesView ref);

}  // namespace tessary::mls
