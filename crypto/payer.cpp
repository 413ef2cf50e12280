/*
 * Builds a Solana Ed25519 key pair from a 32-byte seed and formats its errors. payer_from_seed is
 * the only way to make a PayerKeypair: it keeps the seed, the signing key made from it and that
 * key's public key together, and sign goes through the stored key.
 */
#include "crypto/payer.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "crypto/ed25519.hpp"

namespace tessary::crypto {

std::string format_payer_key_error(const PayerKeyError& e) {
  switch (e.kind) {
    case PayerKeyError::Kind::Io: return fmt::format("cannot read the payer keypair file: {}", e.detail);
    case PayerKeyError::Kind::Malformed: return fmt::format("the payer keypair file is malformed: {}", e.detail);
    case PayerKeyError::Kind::PublicMismatch: return "the payer keypair file's public half does not match";
    case PayerKeyError::Kind::NoRandomness: return "the operating system gave no randomness for a new key";
  }
  // Reached only for a kind outside the enumerators, which gets an empty message.
  return {};
}

PayerKeypair payer_from_seed(const SecretArray<32>& seed) {
  PayerKeypair k;
  k.seed_ = seed;
  auto key = Ed25519SigningKey::from_seed(seed.view());
  // A 32-byte seed always makes a key; only an unusable libsodium could refuse it.
  if (!key) std::abort();
  k.key_ = std::move(*key);
  // The public key is taken from the signing key just made from this seed, so the three members
  // always match.
  k.public_key_ = k.key_.public_key();
  return k;
}

ByteArray<64> PayerKeypair::sign(BytesView message) const {
  auto sig = key_.sign(message);
  if (!sig) std::abort();  // as above: a valid seed always signs
  return *sig;
}

Result<SecretArray<32>, PayerKeyError> new_payer_seed(Rng& rng) {
  SecretArray<32> seed;
  // The error carries no detail, and the partly filled seed goes out of scope here.
  if (!rng.fill(seed.span())) return unexpected(PayerKeyError{PayerKeyError::Kind::NoRandomness, {}});
  return seed;
}

}  // namespace tessary::crypto
