#pragma once
// A Solana Ed25519 key pair (fee payer or wallet) made from a 32-byte secret seed.
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "crypto/ed25519.hpp"

namespace tessary::crypto {

struct PayerKeyError {
  enum class Kind { Io, Malformed, PublicMismatch, NoRandomness };
  Kind kind = Kind::NoRandomness;
  std::string detail;  // Io: the system's description; Malformed: the fixed reason
  bool operator==(const PayerKeyError&) const = default;
};

std::string format_payer_key_error(const PayerKeyError& e);

class PayerKeypair {
 public:
  const SecretArray<32>& seed() const noexcept { return seed_; }
  // The account address.
  const ByteArray<32>& public_key() const noexcept { return public_key_; }
  // Ed25519 (RFC 8032) over the message itself, no pre-hashing.
  ByteArray<64> sign(BytesView message) const;

 private:
  friend PayerKeypair payer_from_seed(const SecretArray<32>& seed);
  PayerKeypair() = default;  // only payer_from_seed makes one, so the halves always belong together
  SecretArray<32> seed_;
  Ed25519SigningKey key_;
  ByteArray<32> public_key_{};
};

PayerKeypair payer_from_seed(const SecretArray<32>& seed);

// 32 fresh bytes from the random source; a partly filled buffer is wiped on failure.
Result<SecretArray<32>, PayerKeyError> new_payer_seed(Rng& rng = system_rng());

}  // namespace tessary::crypto
