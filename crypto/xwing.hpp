#pragma once
// X-Wing hybrid KEM (ML-KEM-768 + X25519), final draft form. The secret key is a 32-byte seed.
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"
#include "crypto/mlkem768.hpp"

namespace tessary::crypto {

inline constexpr std::size_t kXWingSeedSize = 32;
inline constexpr std::size_t kXWingPublicSize = 1216;
inline constexpr std::size_t kXWingCiphertextSize = 1120;
inline constexpr std::size_t kXWingEncapsSeedSize = 64;
inline constexpr std::size_t kXWingSharedSize = 32;

struct XWingKeyPair {
  SecretBytes secret;  // the 32-byte seed
  Bytes public_key;    // 1216 bytes
};

struct XWingEncapsulation {
  SecretArray<32> shared;
  Bytes ciphertext;  // 1120 bytes
};

Result<XWingKeyPair, CryptoError> xwing_keygen(BytesView seed);
Result<XWingEncapsulation, CryptoError> xwing_encaps(BytesView public_key, BytesView eseed);
Result<SecretArray<32>, CryptoError> xwing_decaps(BytesView secret_seed, BytesView ciphertext);

// Failures: InvalidLength for a seed, eseed or ciphertext of the wrong size (xwing_decaps: a seed of
// the wrong size is InvalidPrivateKey); InvalidPublicKey for a public key of the wrong size, whose ML-KEM
// half fails the modulus check, or whose X25519 half (or, in decapsulation, the ciphertext's X25519
// half) is a low-order point that makes the X25519 result all zeros. A wrong ML-KEM ciphertext is not
// an error: ML-KEM rejects implicitly, so decapsulation yields an unrelated key.

// The seed-based calls above expand the seed on every decapsulation (SHAKE256, an ML-KEM key generation
// and an X25519 base-point multiplication). A long-lived key can be expanded once instead, which also
// keeps ML-KEM's parsed key (matrix included). Move-only; wiped when dropped.
struct XWingExpandedKey {
  MlKem768DecapsKey mlkem;        // sk_M, parsed
  SecretArray<32> x25519_secret;  // sk_X
  ByteArray<32> x25519_public{};  // pk_X
  Bytes public_key;               // 1216 bytes, pk_M ‖ pk_X
};

Result<XWingExpandedKey, CryptoError> xwing_expand(BytesView secret_seed);
Result<SecretArray<32>, CryptoError> xwing_decaps(const XWingExpandedKey& key, BytesView ciphertext);

// Production paths: the seed and the encapsulation randomness come from `rng`.
Result<XWingKeyPair, CryptoError> xwing_generate(Rng& rng);
Result<XWingEncapsulation, CryptoError> xwing_encaps(BytesView public_key, Rng& rng);

}  // namespace tessary::crypto
