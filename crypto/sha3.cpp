/*
 * Computes SHA3-256, SHA3-512, SHAKE128 and SHAKE256 through OpenSSL. The algorithms are fetched
 * once into statics, while every call makes its own digest context, freed by its unique_ptr on
 * every return path. sha3_hash absorbs all parts in order and finishes once. The four convenience
 * functions wrap it with a single part and turn its false into CryptoLibraryError.
 */
#include "crypto/sha3.hpp"

#include <openssl/evp.h>

#include <memory>

#include "crypto/evp_ptr.hpp"

namespace tessary::crypto {
namespace {

// Fetched once: an implicit fetch on every call costs more than a Keccak permutation.
const EVP_MD* fetched(Sha3Alg alg) noexcept {
  static EVP_MD* const sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  static EVP_MD* const sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  static EVP_MD* const shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  static EVP_MD* const shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  switch (alg) {
    case Sha3Alg::Sha3_256: return sha3_256;
    case Sha3Alg::Sha3_512: return sha3_512;
    case Sha3Alg::Shake128: return shake128;
    case Sha3Alg::Shake256: return shake256;
  }
  // Reached only for a value outside the enumerators; sha3_hash then returns false.
  return nullptr;
}

using detail::MdCtxFree;

}  // namespace

bool sha3_hash(Sha3Alg alg, std::initializer_list<BytesView> parts, std::span<std::uint8_t> out) noexcept {
  const bool xof = alg == Sha3Alg::Shake128 || alg == Sha3Alg::Shake256;
  // A fixed-size hash rejects a wrong output size before any work; SHAKE takes any size.
  if (alg == Sha3Alg::Sha3_256 && out.size() != kSha3_256Size) return false;
  if (alg == Sha3Alg::Sha3_512 && out.size() != kSha3_512Size) return false;
  const EVP_MD* md = fetched(alg);
  if (md == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return false;
  for (const BytesView p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
  }
  if (xof) {
    // An empty SHAKE output succeeds without squeezing.
    if (out.empty()) return true;
    return EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  }
  unsigned int len = 0;
  // Also requires that OpenSSL wrote exactly the size asked for.
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

Result<ByteArray<32>, CryptoError> sha3_256(BytesView data) {
  ByteArray<32> out{};
  if (!sha3_hash(Sha3Alg::Sha3_256, {data}, out)) return unexpected(CryptoError::CryptoLibraryError);
  return out;
}

Result<ByteArray<64>, CryptoError> sha3_512(BytesView data) {
  ByteArray<64> out{};
  if (!sha3_hash(Sha3Alg::Sha3_512, {data}, out)) return unexpected(CryptoError::CryptoLibraryError);
  return out;
}

Result<SecretBytes, CryptoError> shake128(BytesView data, std::size_t length) {
  SecretBytes out(length);
  if (!sha3_hash(Sha3Alg::Shake128, {data}, out.span())) return unexpected(CryptoError::CryptoLibraryError);
  return out;
}

Result<SecretBytes, CryptoError> shake256(BytesView data, std::size_t length) {
  SecretBytes out(length);
  if (!sha3_hash(Sha3Alg::Shake256, {data}, out.span())) return unexpected(CryptoError::CryptoLibraryError);
  return out;
}

}  // namespace tessary::crypto
