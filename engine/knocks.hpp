#pragma once
// Knocks at this profile's inbox: which key package a knock is sealed to, opening it to the
// invitation's blob pointer, and the fingerprints of invitations already handled.
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/pointer.hpp"
#include "engine/blobs.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "mls/storage.hpp"
#include "store/records.hpp"

namespace tessary::engine {

inline constexpr std::size_t kSeenBundlesKept = 4096;

struct OpenedBundle {
  core::Pointer pointer;  // its chunk key is wiped when dropped
  store::Bytes32 bundle_hash{};
};

// The stored reference is already the MLS layer's key-package reference.
Result<Bytes, EngineError> key_package_ref(BytesView reference);

// SHA-256 of the pointer's 183-byte encoding, chunk key and last signature included.
Result<store::Bytes32, EngineError> bundle_hash(const core::Pointer& pointer);

// Appends unless present; only the newest 4096 stay.
void remember_bundle(store::Records& records, const store::Bytes32& hash);

// Whether the storage still holds the package's private half: a join spends it.
bool package_held(const mls::KeyValueStore& storage, const store::PackageRec& package);

// The knock's pointer when the post is a knock sealed to a package this profile still holds and its
// invitation is new and small enough; nothing otherwise. Errors are faults of this device only.
Result<std::optional<OpenedBundle>, EngineError> open_bundle(OperationContext& context,
                                                             const store::Records& records, BytesView data);

}  // namespace tessary::engine
