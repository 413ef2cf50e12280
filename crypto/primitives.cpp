#include "crypto/primitives.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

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
  return "CryptoLibraryError";
}

namespace {

const EVP_MD* md(HashAlg alg) { return alg == HashAlg::Sha256 ? EVP_sha256() : EVP_sha384(); }

const EVP_CIPHER* cipher(AeadAlg alg) {
  return alg == AeadAlg::Aes128Gcm ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

std::size_t hash_size(HashAlg alg) noexcept { return alg == HashAlg::Sha256 ? 32 : 48; }

Bytes hash(HashAlg alg, BytesView data) {
  Bytes out(hash_size(alg));
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md(alg), nullptr);
  return out;
}

ByteArray<32> sha256(BytesView data) { return to_array<32>(hash(HashAlg::Sha256, data)); }
ByteArray<48> sha384(BytesView data) { return to_array<48>(hash(HashAlg::Sha384, data)); }

SecretBytes hmac(HashAlg alg, BytesView key, BytesView data) {
  SecretBytes out(hash_size(alg));
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  HMAC(md(alg), key.empty() ? &kEmpty : key.data(), as_int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

SecretBytes hkdf_extract(HashAlg alg, BytesView salt, BytesView ikm) {
  if (salt.empty()) {
    const Bytes zeros(hash_size(alg), 0);
    return hmac(alg, zeros, ikm);
  }
  return hmac(alg, salt, ikm);
}

Result<SecretBytes, CryptoError> hkdf_expand(HashAlg alg, BytesView prk, BytesView info, std::size_t length) {
  const std::size_t n = hash_size(alg);
  if (length > 255 * n) return unexpected(CryptoError::HkdfOutputLengthInvalid);
  SecretBytes out;
  SecretBytes block;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    SecretBytes input(block);
    input.append(info);
    input.append(BytesView{&i, 1});
    block = hmac(alg, prk, input);
    out.append(block.view().first(std::min(n, length - out.size())));
  }
  return out;
}

Result<SecretBytes, CryptoError> hkdf_sha256(BytesView salt, BytesView ikm, BytesView info, std::size_t length) {
  const SecretBytes prk = hkdf_extract(HashAlg::Sha256, salt, ikm);
  return hkdf_expand(HashAlg::Sha256, prk, info, length);
}

std::size_t aead_key_size(AeadAlg alg) noexcept { return alg == AeadAlg::Aes128Gcm ? 16 : 32; }

Status<CryptoError> aead_seal_append(AeadAlg alg, BytesView key, BytesView nonce, BytesView aad, BytesView plaintext,
                                     Bytes& out) {
  if (key.size() != aead_key_size(alg) || nonce.size() != kAeadNonceSize) return unexpected(CryptoError::InvalidLength);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return unexpected(CryptoError::CryptoLibraryError);
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kAeadTagSize);
  std::uint8_t* dst = out.data() + start;
  int len = 0;
  int total = 0;
  if (EVP_EncryptInit_ex(ctx.get(), cipher(alg), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), dst, &len, plaintext.data(), as_int(plaintext.size())) != 1)) {
    out.resize(start);
    return unexpected(CryptoError::CryptoLibraryError);
  }
  total = plaintext.empty() ? 0 : len;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize), dst + plaintext.size()) != 1) {
    out.resize(start);
    return unexpected(CryptoError::CryptoLibraryError);
  }
  return {};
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
  if (ciphertext.size() < kAeadTagSize) return unexpected(CryptoError::AeadDecryptionError);
  const std::size_t body = ciphertext.size() - kAeadTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return unexpected(CryptoError::CryptoLibraryError);
  SecretBytes out(body);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), cipher(alg), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) != 1) ||
      (body != 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), as_int(body)) != 1)) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize), tag.data()) != 1) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  std::uint8_t sink[16];
  if (EVP_DecryptFinal_ex(ctx.get(), sink, &len) != 1) return unexpected(CryptoError::AeadDecryptionError);
  return out;
}

}  // namespace tessary::crypto
