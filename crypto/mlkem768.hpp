#pragma once
// ML-KEM-768 (FIPS 203): key generation from (d, z), encapsulation from m, decapsulation with
// implicit rejection, and the input checks of FIPS 203 section 7.
//
// Decapsulation runs in constant time: no branch and no memory index depends on secret data, and the
// re-encryption comparison and the choice between K' and the rejection key J(z ‖ c) are made with masks.
// Secret intermediates are wiped before the functions return.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"

namespace tessary::crypto {

inline constexpr std::size_t kMlKem768EncapsKeySize = 1184;
inline constexpr std::size_t kMlKem768DecapsKeySize = 2400;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKem768SharedSize = 32;
inline constexpr std::size_t kMlKem768KeySeedSize = 64;    // d ‖ z
inline constexpr std::size_t kMlKem768EncapsSeedSize = 32;  // m

struct MlKem768KeyPair {
  SecretBytes decaps_key;  // 2400 bytes: dk_PKE ‖ ek ‖ H(ek) ‖ z
  Bytes encaps_key;        // 1184 bytes: ByteEncode12(t̂) ‖ ρ
};

struct MlKem768Encapsulation {
  SecretArray<32> shared;
  Bytes ciphertext;  // 1088 bytes
};

// ML-KEM.KeyGen_internal(d, z), with `seed` = d ‖ z (64 bytes). InvalidLength on another size.
Result<MlKem768KeyPair, CryptoError> mlkem768_keygen(BytesView seed);
// ML-KEM.KeyGen: d and z drawn from `rng`.
Result<MlKem768KeyPair, CryptoError> mlkem768_generate(Rng& rng);

// ML-KEM.Encaps_internal(ek, m), derandomised: for tests, and for X-Wing, whose caller supplies m.
// InvalidPublicKey when `encaps_key` fails the type or modulus check, InvalidLength when m is not 32 bytes.
Result<MlKem768Encapsulation, CryptoError> mlkem768_encaps_derand(BytesView encaps_key, BytesView m);
// ML-KEM.Encaps: m drawn from `rng`.
Result<MlKem768Encapsulation, CryptoError> mlkem768_encaps(BytesView encaps_key, Rng& rng);

// ML-KEM.Decaps. InvalidLength for a ciphertext of the wrong size, InvalidPrivateKey when the key fails
// the type or hash check. A well-formed but wrong ciphertext is not an error: it yields J(z ‖ c).
Result<SecretArray<32>, CryptoError> mlkem768_decaps(BytesView decaps_key, BytesView ciphertext);

// A decapsulation key parsed once, for repeated decapsulation: ŝ, t̂ and the matrix Â as decapsulation
// uses them, with ek, H(ek) and z. It spares each decapsulation the decoding, the hash check and the
// regeneration of Â (nine SampleNTT calls) that mlkem768_decaps does from the encoded key. Move-only;
// wiped when dropped.
class MlKem768DecapsKey {
 public:
  // Applies mlkem768_decaps's checks: InvalidPrivateKey on a wrong size or a wrong H(ek).
  static Result<MlKem768DecapsKey, CryptoError> parse(BytesView decaps_key);
  // ML-KEM.KeyGen_internal(d, z) straight into parsed form, `seed` = d ‖ z; InvalidLength otherwise.
  static Result<MlKem768DecapsKey, CryptoError> from_seed(BytesView seed);

  MlKem768DecapsKey(MlKem768DecapsKey&&) noexcept;
  MlKem768DecapsKey& operator=(MlKem768DecapsKey&&) noexcept;
  MlKem768DecapsKey(const MlKem768DecapsKey&) = delete;
  MlKem768DecapsKey& operator=(const MlKem768DecapsKey&) = delete;
  ~MlKem768DecapsKey();

  // The encapsulation key (1184 bytes); empty once moved from.
  BytesView encaps_key() const noexcept;
  // As mlkem768_decaps: InvalidLength for a ciphertext of the wrong size, otherwise K or J(z ‖ c).
  Result<SecretArray<32>, CryptoError> decaps(BytesView ciphertext) const;

  struct State;

 private:
  explicit MlKem768DecapsKey(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// The FIPS 203 input checks on their own. Encapsulation key: the length, and that every coefficient is
// below q (ByteEncode12(ByteDecode12(ek)) = ek). Decapsulation key: the length, and that the H(ek) it
// carries is the hash of the ek it carries.
bool mlkem768_encaps_key_valid(BytesView encaps_key) noexcept;
bool mlkem768_decaps_key_valid(BytesView decaps_key) noexcept;

// Arithmetic building blocks, here only so that tests can check them over every input.
namespace mlkem768_detail {

inline constexpr std::int16_t kQ = 3329;

// The centred representative of a mod q, in [-(q-1)/2, (q-1)/2], for any int16 a. No division.
constexpr std::int16_t barrett_reduce(std::int16_t a) noexcept {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;  // 20159
  const std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

// Maps x in (-q, q) to [0, q) without a branch.
constexpr std::uint16_t to_positive(std::int16_t x) noexcept {
  return static_cast<std::uint16_t>(x + ((x >> 15) & kQ));
}

// Compress_d(x) = round(2^d · x / q) mod 2^d, ties upwards, for x in [0, q) and 1 <= d <= 11.
// round(n / q) = floor((n + (q-1)/2) / q) since q is odd; the division by q is a multiplication by
// ceil(2^36 / q) and a shift, exact for every n below 2^23 (checked over all inputs by the tests).
constexpr std::uint16_t compress(std::uint16_t x, unsigned d) noexcept {
  constexpr std::uint64_t kMul = ((std::uint64_t{1} << 36) + kQ - 1) / kQ;
  const std::uint64_t n = (std::uint64_t{x} << d) + (kQ - 1) / 2;
  return static_cast<std::uint16_t>(((n * kMul) >> 36) & ((1u << d) - 1));
}

// Decompress_d(y) = round(q · y / 2^d), for y below 2^d.
constexpr std::uint16_t decompress(std::uint16_t y, unsigned d) noexcept {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

}  // namespace mlkem768_detail

}  // namespace tessary::crypto
