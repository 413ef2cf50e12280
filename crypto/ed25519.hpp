#pragma once
// Ed25519 and X25519 over libsodium. Private Ed25519 halves are kept as their 32-byte seeds.
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"

namespace tessary::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// The public key that belongs to a 32-byte seed.
Result<ByteArray<32>, CryptoError> ed25519_public_from_seed(BytesView seed);
Result<ByteArray<64>, CryptoError> ed25519_sign(BytesView seed, BytesView message);
bool ed25519_verify(BytesView public_key, BytesView message, BytesView signature);

// X25519: public key of a 32-byte scalar, and the shared secret (refuses an all-zero result).
Result<ByteArray<32>, CryptoError> x25519_public(BytesView secret);
Result<SecretArray<32>, CryptoError> x25519(BytesView secret, BytesView peer_public);

}  // namespace tessary::crypto
