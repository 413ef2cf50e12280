/*
 * Hashes, HMAC, HKDF and AES-GCM over OpenSSL libcrypto. Algorithm objects are fetched once into
 * statics, and each thread keeps one digest context and one cipher context, which DigestUse and
 * CipherUse lend to a call and reset when it ends. Digest runs a hash on the thread's context and
 * aborts on failure, so hash, sha256, sha384 and HMAC have no error path. HMAC is built by hand
 * from Digest, and HKDF expands through it. Sealing and opening run GCM on the thread's cipher
 * context, with the tag right after the ciphertext.
 */
#include "crypto/primitives.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "crypto/evp_ptr.hpp"

namespace tessary::crypto {

std::string_view crypto_error_name(CryptoError e) noexcept {
  switch (e) {
    case CryptoError::CryptoLibraryError: return "CryptoLibraryError";
    case CryptoError::InsufficientRandomness: return "InsufficientRandomness";
    case CryptoError::InvalidLength: return "InvalidLength";
    case CryptoError::AeadDecryptionError: return "AeadDecryptionError";
    case CryptoError::HkdfOutputLengthInvalid: return "HkdfOutputLengthInvalid";
    case CryptoError::InvalidSignature: return "InvalidSignature";
    case CryptoError::InvalidPublicKey: return "InvalidPublicKey";
    case CryptoError::InvalidPrivateKey: return "InvalidPrivateKey";
    case CryptoError::UnsupportedAlgorithm: return "UnsupportedAlgorithm";
    case CryptoError::MessageLimitReached: return "MessageLimitReached";
  }
  // Fallback for a value outside the enumerators.
  return "CryptoLibraryError";
}

namespace {

// Algorithms are fetched once: an implicit fetch on every call costs more than hashing a short input.
const EVP_MD* md(HashAlg alg) noexcept {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  // Any value other than Sha256 selects SHA-384; likewise below, anything but Aes128Gcm selects
  // AES-256-GCM.
  return alg == HashAlg::Sha256 ? sha256 : sha384;
}

const EVP_CIPHER* cipher(AeadAlg alg) noexcept {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return alg == AeadAlg::Aes128Gcm ? aes128 : aes256;
}

using detail::CipherCtxFree;
using detail::MdCtxFree;

// One context of each kind per thread, reused by every call on it. Each use resets it on the way
// out, which frees the algorithm's state with its key or hash state wiped, as freeing a fresh
// context did.
class DigestUse {
 public:
  DigestUse() : ctx_(context()) {}
  ~DigestUse() {
    // ctx_ is null when the thread's EVP_MD_CTX_new failed; get() then returns null and callers
    // check for it.
    if (ctx_ != nullptr) EVP_MD_CTX_reset(ctx_);
  }
  DigestUse(const DigestUse&) = delete;
  DigestUse& operator=(const DigestUse&) = delete;
  EVP_MD_CTX* get() const noexcept { return ctx_; }

 private:
  static EVP_MD_CTX* context() {
    // Created on the thread's first use and freed by MdCtxFree when the thread ends.
    thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    return ctx.get();
  }
  EVP_MD_CTX* ctx_;
};

class CipherUse {
 public:
  CipherUse() : ctx_(context()) {}
  ~CipherUse() {
    if (ctx_ != nullptr) EVP_CIPHER_CTX_reset(ctx_);
  }
  CipherUse(const CipherUse&) = delete;
  CipherUse& operator=(const CipherUse&) = delete;
  EVP_CIPHER_CTX* get() const noexcept { return ctx_; }

 private:
  static EVP_CIPHER_CTX* context() {
    thread_local const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    return ctx.get();
  }
  EVP_CIPHER_CTX* ctx_;
};

// One hash on the thread's context; at most one is alive at a time on a thread. Failing means an
// unusable libcrypto, which ends the program rather than hand out a wrong hash.
class Digest {
 public:
  explicit Digest(HashAlg alg)
      : ok_(use_.get() != nullptr && EVP_DigestInit_ex2(use_.get(), md(alg), nullptr) == 1) {}
  Digest& add(BytesView b) {
    // An empty part is skipped rather than passed to OpenSSL.
    if (ok_ && !b.empty()) ok_ = EVP_DigestUpdate(use_.get(), b.data(), b.size()) == 1;
    return *this;
  }
  void finish(std::uint8_t* out) {
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(use_.get(), out, &len) != 1) std::abort();
  }

 private:
  DigestUse use_;
  bool ok_;
};

// RFC 2104, H((K ^ opad) ‖ H((K ^ ipad) ‖ data)), with the data given in parts; `out` takes the
// hash size.
void hmac_parts(HashAlg alg, BytesView key, std::initializer_list<BytesView> data, std::uint8_t* out) {
  const std::size_t block = alg == HashAlg::Sha256 ? 64 : 128;
  const std::size_t n = hash_size(alg);
  SecretArray<128> pad;
  // A key longer than the block, say 100 bytes for SHA-256 with its 64-byte block, is replaced by
  // its 32-byte hash; otherwise the key is copied as is into the start of pad.
  if (key.size() > block) Digest(alg).add(key).finish(pad.data());
  else std::copy(key.begin(), key.end(), pad.data());
  // Only the first `block` bytes are used, 64 for SHA-256 and 128 for SHA-384, which is why pad
  // has room for 128.
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  SecretArray<64> inner;
  {
    // The inner hash runs in its own scope so that d releases the thread's context before the
    // outer Digest takes it; two Digests alive at once would share one context.
    Digest d(alg);
    d.add(pad.view().first(block));
    for (const BytesView part : data) d.add(part);
    d.finish(inner.data());
  }
  // pad holds K ^ 0x36; XOR with 0x36 ^ 0x5c leaves K ^ 0x5c, the outer pad, without a second copy
  // of the key.
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  // Only the first n bytes of inner are the inner hash; inner has room for SHA-384's 48.
  Digest(alg).add(pad.view().first(block)).add(inner.view().first(n)).finish(out);
}

// OpenSSL's update calls take int lengths.
int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

std::size_t hash_size(HashAlg alg) noexcept { return alg == HashAlg::Sha256 ? 32 : 48; }

Bytes hash(HashAlg alg, BytesView data) {
  Bytes out(hash_size(alg));
  Digest(alg).add(data).finish(out.data());
  return out;
}

ByteArray<32> sha256(BytesView data) {
  ByteArray<32> out{};
  Digest(HashAlg::Sha256).add(data).finish(out.data());
  return out;
}

ByteArray<48> sha384(BytesView data) {
  ByteArray<48> out{};
  Digest(HashAlg::Sha384).add(data).finish(out.data());
  return out;
}

SecretBytes hmac(HashAlg alg, BytesView key, BytesView data) {
  SecretBytes out(hash_size(alg));
  hmac_parts(alg, key, {data}, out.data());
  return out;
}

SecretBytes hkdf_extract(HashAlg alg, BytesView salt, BytesView ikm) {
  if (salt.empty()) {
    // RFC 5869's default salt: hash-length zero bytes, 32 for SHA-256.
    const Bytes zeros(hash_size(alg), 0);
    return hmac(alg, zeros, ikm);
  }
  return hmac(alg, salt, ikm);
}

Result<SecretBytes, CryptoError> hkdf_expand(HashAlg alg, BytesView prk, BytesView info, std::size_t length) {
  const std::size_t n = hash_size(alg);
  // At most 255 blocks, since the counter is one byte: 8160 bytes for SHA-256, 12240 for SHA-384.
  // A length of 0 returns an empty buffer without running any HMAC.
  if (length > 255 * n) return unexpected(CryptoError::HkdfOutputLengthInvalid);
  SecretBytes out(length);
  SecretArray<48> block;
  // Empty for T(1), whose input is info ‖ 0x01 alone.
  BytesView previous;
  for (std::size_t at = 0, i = 1; at < length; at += n, ++i) {
    // T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i); T(i-1) is read before T(i) overwrites it.
    const auto counter = static_cast<std::uint8_t>(i);
    hmac_parts(alg, prk, {previous, info, BytesView{&counter, 1}}, block.data());
    // The last block is cut short: for 40 bytes of SHA-256, block 1 fills bytes 0–31 and block 2
    // gives its first 8 bytes for 32–39.
    std::copy_n(block.data(), std::min(n, length - at), out.data() + at);
    // previous points into block, which the next hmac_parts reads during its inner hash and writes
    // only at its final step.
    previous = block.view().first(n);
  }
  return out;
}

Result<SecretBytes, CryptoError> hkdf_sha256(BytesView salt, BytesView ikm, BytesView info, std::size_t length) {
  // The pseudorandom key lives in a wiping buffer and is dropped on return.
  const SecretBytes prk = hkdf_extract(HashAlg::Sha256, salt, ikm);
  return hkdf_expand(HashAlg::Sha256, prk, info, length);
}

std::size_t aead_key_size(AeadAlg alg) noexcept { return alg == AeadAlg::Aes128Gcm ? 16 : 32; }

namespace {

// Seals `n` bytes from `in` to `out`, the tag right after them; `in` may be `out`.
Status<CryptoError> seal_to(AeadAlg alg, BytesView key, BytesView nonce, BytesView aad, const std::uint8_t* in,
                            std::size_t n, std::uint8_t* out) {
  // Wrong key or nonce sizes are caught here, before any context is touched.
  if (key.size() != aead_key_size(alg) || nonce.size() != kAeadNonceSize) return unexpected(CryptoError::InvalidLength);
  const CipherUse ctx;
  if (ctx.get() == nullptr) return unexpected(CryptoError::CryptoLibraryError);
  int len = 0;
  // The AAD goes in with a null output, which GCM takes as associated data; empty AAD and an empty
  // body skip their update calls.
  if (EVP_EncryptInit_ex2(ctx.get(), cipher(alg), key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) != 1) ||
      (n != 0 && EVP_EncryptUpdate(ctx.get(), out, &len, in, as_int(n)) != 1)) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  // When n is 0 the body update did not run and len may hold the AAD update's count, so Final
  // writes at out itself.
  const int total = n == 0 ? 0 : len;
  // GCM emits no bytes at Final, so the ciphertext fills exactly n bytes and the tag goes at out +
  // n.
  if (EVP_EncryptFinal_ex(ctx.get(), out + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize), out + n) != 1) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  return {};
}

}  // namespace

Status<CryptoError> aead_seal_append(AeadAlg alg, BytesView key, BytesView nonce, BytesView aad, BytesView plaintext,
                                     Bytes& out) {
  const std::size_t start = out.size();
  // Grows out by the plaintext plus 16 tag bytes: with 10 bytes already there and 5 of plaintext
  // it becomes 31, ciphertext at 10–14 and tag at 15–30.
  out.resize(start + plaintext.size() + kAeadTagSize);
  auto sealed = seal_to(alg, key, nonce, aad, plaintext.data(), plaintext.size(), out.data() + start);
  // On failure out is cut back to its previous length, dropping the partial output.
  if (!sealed) out.resize(start);
  return sealed;
}

Status<CryptoError> aead_seal_in_place(AeadAlg alg, BytesView key, BytesView nonce, BytesView aad,
                                       std::span<std::uint8_t> buffer) {
  // A buffer of exactly 16 bytes seals an empty plaintext to a bare tag.
  if (buffer.size() < kAeadTagSize) return unexpected(CryptoError::InvalidLength);
  return seal_to(alg, key, nonce, aad, buffer.data(), buffer.size() - kAeadTagSize, buffer.data());
}

Result<Bytes, CryptoError> aead_seal(AeadAlg alg, BytesView key, BytesView nonce, BytesView aad, BytesView plaintext) {
  Bytes out;
  auto sealed = aead_seal_append(alg, key, nonce, aad, plaintext, out);
  if (!sealed) return unexpected(sealed.error());
  return out;
}

Result<SecretBytes, CryptoError> aead_open(AeadAlg alg, BytesView key, BytesView nonce, BytesView aad,
                                           BytesView ciphertext) {
  if (key.size() != aead_key_size(alg) || nonce.size() != kAeadNonceSize) return unexpected(CryptoError::InvalidLength);
  // Input too short to hold a tag is reported as a failed decryption, not a length error.
  if (ciphertext.size() < kAeadTagSize) return unexpected(CryptoError::AeadDecryptionError);
  const std::size_t body = ciphertext.size() - kAeadTagSize;
  const CipherUse ctx;
  if (ctx.get() == nullptr) return unexpected(CryptoError::CryptoLibraryError);
  SecretBytes out(body);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher(alg), key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) != 1) ||
      (body != 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), as_int(body)) != 1)) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(), tag.begin());
  // The expected tag is set after decryption and before Final, which is where GCM compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize), tag.data()) != 1) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  std::uint8_t sink[16];
  // A tag mismatch surfaces here as AeadDecryptionError, and out is dropped, so no unauthenticated
  // plaintext is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), sink, &len) != 1) return unexpected(CryptoError::AeadDecryptionError);
  return out;
}

}  // namespace tessary::crypto
