#pragma once
// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (FIPS 202) over OpenSSL 3.0 libcrypto.
//
// OpenSSL 3.0 squeezes an XOF only once per absorption. A caller that finds it needs more output asks
// again, for a longer output, and starts over: the shorter output is a prefix of the longer one.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"

namespace tessary::crypto {

enum class Sha3Alg { Sha3_256, Sha3_512, Shake128, Shake256 };

inline constexpr std::size_t kSha3_256Size = 32;
inline constexpr std::size_t kSha3_512Size = 64;
inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

// Hashes the concatenation of `parts` into `out`. SHA3-256 and SHA3-512 want out.size() of 32 and 64;
// SHAKE gives any length. False only when libcrypto fails (allocation, a missing provider) or the
// size is wrong. Writes nothing but `out`, and leaves no copy of the input behind.
[[nodiscard]] bool sha3_hash(Sha3Alg alg, std::initializer_list<BytesView> parts,
                             std::span<std::uint8_t> out) noexcept;

Result<ByteArray<32>, CryptoError> sha3_256(BytesView data);
Result<ByteArray<64>, CryptoError> sha3_512(BytesView data);
// The output is treated as key material, hence the wiping buffer.
Result<SecretBytes, CryptoError> shake128(BytesView data, std::size_t length);
Result<SecretBytes, CryptoError> shake256(BytesView data, std::size_t length);

}  // namespace tessary::crypto
