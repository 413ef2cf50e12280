#pragma once
// This device's key packages: built, recorded and queued for posting at the device's key-package
// tag, so that a peer who reads the wallet's identity record can invite this device.
#include <cstdint>

#include "base/result.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"

namespace tessary::engine {

enum class PackageKind : std::uint8_t { Ordinary, Reserve };

inline constexpr std::uint64_t kOrdinaryPackageLifetime = 259200;   // 3 days, renewed daily
inline constexpr std::uint64_t kReservePackageLifetime = 2592000;   // 30 days, for a device long offline
inline constexpr std::uint64_t kPackageBackdate = 3600;             // tolerates a peer's clock behind ours
inline constexpr std::uint8_t kKeyPackagePostFormat = 0x01;

// Builds one package valid from an hour before `now`, keeps its private parts in the library
// storage, appends its PackageRec and queues its post. The caller saves (or reloads on failure).
Status<EngineError> publish_key_packages(Engine& engine, PackageKind kind, std::uint64_t now);

}  // namespace tessary::engine
