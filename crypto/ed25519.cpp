/*
 * Wraps libsodium for Ed25519 signing and verification and for X25519 scalar multiplication. Each
 * function taking raw key bytes first makes sure libsodium started, through one lazily set flag.
 * The one-shot seed helpers build an Ed25519SigningKey for a single use.
 */
#include "crypto/ed25519.hpp"

#include <sodium.h>

#include <algorithm>

namespace tessary::crypto {
namespace {

bool sodium_ready() {
  // A function-local static, so sodium_init runs once even with concurrent first callers, and its
  // failure is remembered.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<Ed25519SigningKey, CryptoError> Ed25519SigningKey::from_seed(BytesView seed) {
  if (seed.size() != kEd25519SeedSize) return unexpected(CryptoError::InvalidPrivateKey);
  if (!sodium_ready()) return unexpected(CryptoError::CryptoLibraryError);
  Ed25519SigningKey key;
  ByteArray<32> pk{};
  // libsodium writes the seed and then the public key into the 64-byte secret key. The separate
  // public output is dropped, and public_key() reads the copy inside.
  crypto_sign_seed_keypair(pk.data(), key.expanded_.data(), seed.data());
  key.held_ = true;
  return key;
}

ByteArray<32> Ed25519SigningKey::public_key() const noexcept {
  ByteArray<32> pk{};
  // Bytes 32 to 63 of the expanded key are the public key libsodium placed there.
  std::copy(expanded_.data() + 32, expanded_.data() + 64, pk.begin());
  return pk;
}

Result<ByteArray<64>, CryptoError> Ed25519SigningKey::sign(BytesView message) const {
  // A default-built key never reaches libsodium.
  if (!held_) return unexpected(CryptoError::InvalidPrivateKey);
  ByteArray<64> sig{};
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data()) != 0) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  return sig;
}

Result<ByteArray<32>, CryptoError> ed25519_public_from_seed(BytesView seed) {
  auto key = Ed25519SigningKey::from_seed(seed);
  if (!key) return unexpected(key.error());
  return key->public_key();
}

Result<ByteArray<64>, CryptoError> ed25519_sign(BytesView seed, BytesView message) {
  auto key = Ed25519SigningKey::from_seed(seed);
  if (!key) return unexpected(key.error());
  return key->sign(message);
}

bool ed25519_verify(BytesView public_key, BytesView message, BytesView signature) {
  // Wrong sizes or a failed library start read as a bad signature rather than as an error.
  if (public_key.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize || !sodium_ready()) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

Result<ByteArray<32>, CryptoError> x25519_public(BytesView secret) {
  if (secret.size() != 32) return unexpected(CryptoError::InvalidPrivateKey);
  if (!sodium_ready()) return unexpected(CryptoError::CryptoLibraryError);
  ByteArray<32> pk{};
  crypto_scalarmult_base(pk.data(), secret.data());
  return pk;
}

Result<SecretArray<32>, CryptoError> x25519(BytesView secret, BytesView peer_public) {
  if (secret.size() != 32) return unexpected(CryptoError::InvalidPrivateKey);
  if (peer_public.size() != 32) return unexpected(CryptoError::InvalidPublicKey);
  if (!sodium_ready()) return unexpected(CryptoError::CryptoLibraryError);
  SecretArray<32> out;
  // libsodium returns nonzero for an all-zero result, which is reported as a bad peer key.
  if (crypto_scalarmult(out.data(), secret.data(), peer_public.data()) != 0) {
    return unexpected(CryptoError::InvalidPublicKey);
  }
  return out;
}

}  // namespace tessary::crypto
