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

// A signing key kept in the 64-byte form libsodium signs with, made once from the seed by
// libsodium itself. Its second half is the public key libsodium derives; it is never joined to a
// public half kept elsewhere, since signatures of one message under two public halves give the
// secret away. Wiped with its holder.
class Ed25519SigningKey {
 public:
  Ed25519SigningKey() = default;  // holds no key: signing with it fails with InvalidPrivateKey
  static Result<Ed25519SigningKey, CryptoError> from_seed(BytesView seed);

  bool empty() const noexcept { return !held_; }
  ByteArray<32> public_key() const noexcept;
  Result<ByteArray<64>, CryptoError> sign(BytesView message) const;

 private:
  SecretArray<64> expanded_;
  bool held_ = false;
};

// The public key that belongs to a 32-byte seed.
Result<ByteArray<32>, CryptoError> ed25519_public_from_seed(BytesView seed);
// Expands the seed for this one signature; a key that signs often is better kept as an
// Ed25519SigningKey.
Result<ByteArray<64>, CryptoError> ed25519_sign(BytesView seed, BytesView message);
bool ed25519_verify(BytesView public_key, BytesView message, BytesView signature);

// X25519: public key of a 32-byte scalar, and the shared secret (refuses an all-zero result).
Result<ByteArray<32>, CryptoError> x25519_public(BytesView secret);
Result<SecretArray<32>, CryptoError> x25519(BytesView secret, BytesView peer_public);

}  // namespace tessary::crypto
