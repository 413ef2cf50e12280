#pragma once
// Thin wrappers over OpenSSL libcrypto: hashes, HMAC, HKDF and AES-GCM.
#include <cstddef>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"

namespace tessary::crypto {

enum class HashAlg { Sha256, Sha384 };
std::size_t hash_size(HashAlg alg) noexcept;

Bytes hash(HashAlg alg, BytesView data);
ByteArray<32> sha256(BytesView data);
ByteArray<48> sha384(BytesView data);

SecretBytes hmac(HashAlg alg, BytesView key, BytesView data);

// RFC 5869. An empty salt stands for a string of hash-length zeros.
SecretBytes hkdf_extract(HashAlg alg, BytesView salt, BytesView ikm);
// Fails with HkdfOutputLengthInvalid beyond 255 blocks.
Result<SecretBytes, CryptoError> hkdf_expand(HashAlg alg, BytesView prk, BytesView info, std::size_t length);
Result<SecretBytes, CryptoError> hkdf_sha256(BytesView salt, BytesView ikm, BytesView info, std::size_t length);

enum class AeadAlg { Aes128Gcm, Aes256Gcm };
std::size_t aead_key_size(AeadAlg alg) noexcept;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// Ciphertext followed by the 16-byte tag.
Result<Bytes, CryptoError> aead_seal(AeadAlg alg, BytesView key, BytesView nonce, BytesView aad, BytesView plaintext);
// The same, appended to `out`, so a large message is not copied once more.
Status<CryptoError> aead_seal_append(AeadAlg alg, BytesView key, BytesView nonce, BytesView aad, BytesView plaintext,
                                     Bytes& out);
// Seals the plaintext in `buffer` where it lies, all but its last 16 bytes, which take the tag.
Status<CryptoError> aead_seal_in_place(AeadAlg alg, BytesView key, BytesView nonce, BytesView aad,
                                       std::span<std::uint8_t> buffer);
Result<SecretBytes, CryptoError> aead_open(AeadAlg alg, BytesView key, BytesView nonce, BytesView aad,
                                           BytesView ciphertext);

inline Result<Bytes, CryptoError> aes256gcm_seal(BytesView key, BytesView nonce, BytesView aad, BytesView pt) {
  return aead_seal(AeadAlg::Aes256Gcm, key, nonce, aad, pt);
}
inline Result<SecretBytes, CryptoError> aes256gcm_open(BytesView key, BytesView nonce, BytesView aad, BytesView ct) {
  return aead_open(AeadAlg::Aes256Gcm, key, nonce, aad, ct);
}

}  // namespace tessary::crypto
