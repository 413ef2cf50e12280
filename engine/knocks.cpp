/*
 * Opens knocks to invitation pointers and remembers which invitations were handled. open_bundle
 * decodes the knock and finds the first recorded package whose reference starts with the knock's
 * 8-byte prefix. It loads that package's private half from storage and opens the sealed bundle
 * with it and the wallet, then hashes the pointer and refuses seen or oversized invitations. Most
 * refusals give nothing rather than an error; only storage read faults and hashing errors are
 * returned. remember_bundle keeps seen_bundles bounded.
 */
#include "engine/knocks.hpp"

#include <algorithm>
#include <cstring>

#include "core/knock.hpp"
#include "core/labels.hpp"
#include "mls/key_package.hpp"

namespace tessary::engine {

// A plain copy of the bytes, so it never fails.
Result<Bytes, EngineError> key_package_ref(BytesView reference) { return Bytes(reference.begin(), reference.end()); }

Result<store::Bytes32, EngineError> bundle_hash(const core::Pointer& pointer) {
  return core::sha256_digest(core::encode_blob_pointer(pointer));
}

void remember_bundle(store::Records& records, const store::Bytes32& hash) {
  auto& seen = records.seen_bundles;
  // A duplicate is ignored and keeps its old place.
  if (std::find(seen.begin(), seen.end(), hash) != seen.end()) return;
  seen.push_back(hash);
  // Past the bound, the oldest are dropped from the front; at 4097 entries, one is erased.
  if (seen.size() > kSeenBundlesKept) {
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - kSeenBundlesKept));
  }
}

bool package_held(const mls::KeyValueStore& storage, const store::PackageRec& package) {
  auto ref = key_package_ref(package.hash_ref);
  // False when the reference or the load fails, whatever the error.
  return ref && mls::load_key_package(storage, *ref).has_value();
}

Result<std::optional<OpenedBundle>, EngineError> open_bundle(OperationContext& context,
                                                             const store::Records& records, BytesView data) {
  auto knock = core::decode_knock(data);
  if (!knock) return std::nullopt;

  // Only the first package with the prefix is tried: a prefix names one package.
  const auto package = std::find_if(records.packages.begin(), records.packages.end(), [&](const auto& p) {
    // A hash_ref shorter than 8 bytes never matches.
    return p.hash_ref.size() >= 8 && std::memcmp(p.hash_ref.data(), knock->prefix.data(), 8) == 0;
  });
  if (package == records.packages.end()) return std::nullopt;

  auto ref = key_package_ref(package->hash_ref);
  if (!ref) return unexpected(ref.error());
  auto bundle = mls::load_key_package(context.storage, *ref);
  if (!bundle) {
    // NotFound means the package's private half is gone, so the knock is passed over rather than
    // reported.
    if (bundle.error() == mls::MlsError::NotFound) return std::nullopt;
    return unexpected(EngineError::mls("reading a key package"));
  }

  auto pointer = core::open_sealed_bundle(*knock, bundle->init_private_key.view(), records.wallet);
  if (!pointer) return std::nullopt;

  auto hash = bundle_hash(*pointer);
  if (!hash) return unexpected(hash.error());
  const auto& seen = records.seen_bundles;
  // The seen check comes before the size check, and a remembered invitation gives nothing whatever
  // its size.
  if (std::find(seen.begin(), seen.end(), *hash) != seen.end()) return std::nullopt;
  if (pointer->chunks > kInvitationBlobChunks || pointer->length > kInvitationBlobLength) return std::nullopt;
  return OpenedBundle{std::move(*pointer), *hash};
}

}  // namespace tessary::engine
