#pragma once
// X-Wing hybrid KEM (ML-KEM-768 + X25519), final draft form. The secret key is a 32-byte seed.
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"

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

}  // namespace tessary::crypto
