/*
 * Implements the X-Wing hybrid KEM: ML-KEM-768 and X25519 side by side, with their two shared
 * secrets joined by a SHA3-256 combiner. A secret seed is expanded with SHAKE256 into the ML-KEM
 * seed d ‖ z and the X25519 secret. The public key is the ML-KEM encapsulation key followed by the
 * 32-byte X25519 public key. A ciphertext is the ML-KEM ciphertext followed by the ephemeral
 * X25519 public key. Decapsulation takes either a key expanded once or the seed, which it expands
 * again on each call.
 */
#include "crypto/xwing.hpp"

#include <algorithm>
#include <array>

#include "crypto/ed25519.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/sha3.hpp"

namespace tessary::crypto {
namespace {

constexpr std::size_t kMlKemPublic = kMlKem768EncapsKeySize;       // 1184
constexpr std::size_t kMlKemCiphertext = kMlKem768CiphertextSize;  // 1088
static_assert(kXWingPublicSize == kMlKemPublic + 32);
// Layouts: the public key is 1184 + 32 = 1216 bytes, the ciphertext 1088 + 32 = 1120.
static_assert(kXWingCiphertextSize == kMlKemCiphertext + 32);

// XWingLabel: the six bytes \.//^\ .
constexpr std::array<std::uint8_t, 6> kLabel = {'\\', '.', '/', '/', '^', '\\'};

// SHA3-256(ss_M ‖ ss_X ‖ ct_X ‖ pk_X ‖ XWingLabel).
Result<SecretArray<32>, CryptoError> combiner(BytesView ss_m, BytesView ss_x, BytesView ct_x, BytesView pk_x) {
  SecretArray<32> ss;
  // The parts are absorbed in this order, so swapping any two gives a different secret.
  if (!sha3_hash(Sha3Alg::Sha3_256, {ss_m, ss_x, ct_x, pk_x, kLabel}, ss.span())) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  return ss;
}

}  // namespace

// expandDecapsulationKey: SHAKE256(sk, 96) = d ‖ z ‖ sk_X.
Result<XWingExpandedKey, CryptoError> xwing_expand(BytesView secret_seed) {
  if (secret_seed.size() != kXWingSeedSize) return unexpected(CryptoError::InvalidPrivateKey);
  SecretArray<96> expanded;
  // Of the 96 bytes, 0–63 go to ML-KEM as d ‖ z and 64–95 become the X25519 secret.
  if (!sha3_hash(Sha3Alg::Shake256, {secret_seed}, expanded.span())) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  auto mlkem = MlKem768DecapsKey::from_seed(expanded.view().first(64));
  if (!mlkem) return unexpected(mlkem.error());
  SecretArray<32> sk_x(expanded.view().subspan(64, 32));
  auto pk_x = x25519_public(sk_x);
  if (!pk_x) return unexpected(pk_x.error());
  // The public key is rebuilt here from both halves, so keygen needs nothing else to publish it.
  Bytes public_key(mlkem->encaps_key().begin(), mlkem->encaps_key().end());
  append(public_key, *pk_x);
  return XWingExpandedKey{std::move(*mlkem), sk_x, *pk_x, std::move(public_key)};
}

Result<XWingKeyPair, CryptoError> xwing_keygen(BytesView seed) {
  // Checked first, so a wrong seed size reads as InvalidLength, whereas xwing_expand alone reports
  // InvalidPrivateKey.
  if (seed.size() != kXWingSeedSize) return unexpected(CryptoError::InvalidLength);
  auto key = xwing_expand(seed);
  if (!key) return unexpected(key.error());
  XWingKeyPair kp;
  // Only the seed is kept as the secret key; decapsulation expands it again or takes an
  // XWingExpandedKey.
  kp.secret = SecretBytes(seed);
  kp.public_key = std::move(key->public_key);
  return kp;
}

Result<XWingKeyPair, CryptoError> xwing_generate(Rng& rng) {
  SecretArray<kXWingSeedSize> seed;
  if (!rng.fill(seed.span())) return unexpected(CryptoError::InsufficientRandomness);
  return xwing_keygen(seed);
}

// Encapsulate with eseed = m (32, for ML-KEM) ‖ ek_X (32, the ephemeral X25519 secret).
Result<XWingEncapsulation, CryptoError> xwing_encaps(BytesView public_key, BytesView eseed) {
  if (public_key.size() != kXWingPublicSize) return unexpected(CryptoError::InvalidPublicKey);
  if (eseed.size() != kXWingEncapsSeedSize) return unexpected(CryptoError::InvalidLength);
  const BytesView pk_m = public_key.first(kMlKemPublic);
  const BytesView pk_x = public_key.subspan(kMlKemPublic, 32);
  const BytesView ek_x = eseed.subspan(32, 32);

  // The ML-KEM half checks pk_m's type and modulus and reports InvalidPublicKey on failure.
  auto mlkem = mlkem768_encaps_derand(pk_m, eseed.first(32));
  if (!mlkem) return unexpected(mlkem.error());
  // The ephemeral X25519 public key becomes the ciphertext's second part, while the shared value
  // uses the recipient's pk_x.
  auto ct_x = x25519_public(ek_x);
  if (!ct_x) return unexpected(ct_x.error());
  auto ss_x = x25519(ek_x, pk_x);
  if (!ss_x) return unexpected(ss_x.error());
  auto ss = combiner(mlkem->shared, *ss_x, *ct_x, pk_x);
  if (!ss) return unexpected(ss.error());

  XWingEncapsulation out;
  out.shared = *ss;
  out.ciphertext = std::move(mlkem->ciphertext);
  append(out.ciphertext, *ct_x);
  return out;
}

Result<XWingEncapsulation, CryptoError> xwing_encaps(BytesView public_key, Rng& rng) {
  SecretArray<kXWingEncapsSeedSize> eseed;
  if (!rng.fill(eseed.span())) return unexpected(CryptoError::InsufficientRandomness);
  return xwing_encaps(public_key, eseed);
}

Result<SecretArray<32>, CryptoError> xwing_decaps(const XWingExpandedKey& key, BytesView ciphertext) {
  if (ciphertext.size() != kXWingCiphertextSize) return unexpected(CryptoError::InvalidLength);
  const BytesView ct_m = ciphertext.first(kMlKemCiphertext);
  const BytesView ct_x = ciphertext.subspan(kMlKemCiphertext, 32);
  // A wrong ML-KEM ciphertext is not an error here: it yields the rejection key, so the combined
  // secret simply differs from the sender's.
  auto ss_m = key.mlkem.decaps(ct_m);
  if (!ss_m) return unexpected(ss_m.error());
  auto ss_x = x25519(key.x25519_secret, ct_x);
  if (!ss_x) return unexpected(ss_x.error());
  // ct_x and the key's own X25519 public key enter the hash in the same order as in encapsulation.
  return combiner(*ss_m, *ss_x, ct_x, key.x25519_public);
}

Result<SecretArray<32>, CryptoError> xwing_decaps(BytesView secret_seed, BytesView ciphertext) {
  if (secret_seed.size() != kXWingSeedSize) return unexpected(CryptoError::InvalidPrivateKey);
  if (ciphertext.size() != kXWingCiphertextSize) return unexpected(CryptoError::InvalidLength);
  // Re-expands on every call, including the SHAKE256 and the ML-KEM key generation; holding an
  // XWingExpandedKey spares that for repeated use.
  auto key = xwing_expand(secret_seed);
  if (!key) return unexpected(key.error());
  return xwing_decaps(*key, ciphertext);
}

}  // namespace tessary::crypto
