#pragma once
#include <string_view>

namespace tessary::crypto {

// What a primitive failed with; the name is what higher layers quote in their texts.
enum class CryptoError {
  CryptoLibraryError,
  InsufficientRandomness,
  InvalidLength,
  AeadDecryptionError,
  HkdfOutputLengthInvalid,
  InvalidSignature,
  InvalidPublicKey,
  InvalidPrivateKey,
  UnsupportedAlgorithm,
  MessageLimitReached,
};

std::string_view crypto_error_name(CryptoError e) noexcept;

}  // namespace tessary::crypto
