#pragma once
// This device's Ed25519 key pair, its member credential, and key-package lifetimes.
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "core/error.hpp"
#include "mls/messages.hpp"

namespace tessary::core {

// The private half is the 32-byte Ed25519 seed.
struct DeviceKeyPair {
  SecretBytes private_key;
  ByteArray<32> public_key{};
};

Result<DeviceKeyPair, CoreError> generate_device_key_pair(Rng& rng);
// Proves the halves belong together by signing and verifying a fixed message.
Result<DeviceKeyPair, CoreError> check_device_key_pair(SecretBytes private_key, BytesView public_key);
Result<ByteArray<64>, CoreError> sign_with_device_key(const DeviceKeyPair& pair, BytesView payload);

struct MemberCredential {
  mls::Credential credential;
  Bytes signature_key;
};
// A basic credential whose identity is the wallet followed by the device's public half.
MemberCredential make_credential(const ByteArray<32>& wallet, BytesView device_public);

Status<CoreError> check_key_package_lifetime(const mls::Lifetime& lifetime, std::uint64_t at);
bool key_package_valid_at(const mls::Lifetime& lifetime, std::uint64_t at) noexcept;

// What every leaf of this system's groups supports.
mls::Capabilities leaf_capabilities();

}  // namespace tessary::core
