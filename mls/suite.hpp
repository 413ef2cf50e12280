#pragma once
// Cipher suites and the labelled crypto operations of RFC 9420 §5 built on them.
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hpke.hpp"
#include "crypto/primitives.hpp"
#include "mls/error.hpp"

namespace tessary::mls {

inline constexpr std::uint16_t kProtocolVersionMls10 = 1;
// The suite the product uses: X-Wing HPKE, HKDF-SHA384, AES-256-GCM, SHA-384, Ed25519.
inline constexpr std::uint16_t kSuiteXWingAes256Sha384Ed25519 = 0x004E;
// Kept only so the public interop vectors can check the implementation.
inline constexpr std::uint16_t kSuiteX25519Aes128Sha256Ed25519 = 0x0001;
inline constexpr std::uint16_t kSignatureSchemeEd25519 = 0x0807;

struct CipherSuite {
  std::uint16_t id;
  crypto::HashAlg hash;         // hash and KDF hash
  crypto::AeadAlg aead;
  crypto::hpke::Suite hpke;
  std::size_t nh;               // hash and KDF output size
  std::size_t nk;               // AEAD key size
  std::size_t nn;               // AEAD nonce size
  std::uint16_t signature_scheme;
};

// The table entry for a suite id, or nullptr for a suite outside the table.
const CipherSuite* find_suite(std::uint16_t id) noexcept;
Result<const CipherSuite*, MlsError> require_suite(std::uint16_t id);

Bytes suite_hash(const CipherSuite& s, BytesView data);
SecretBytes suite_mac(const CipherSuite& s, BytesView key, BytesView data);
SecretBytes suite_extract(const CipherSuite& s, BytesView salt, BytesView ikm);

// RefHash(label, value) = Hash(RefHashInput), the label taken as it is.
Bytes ref_hash(const CipherSuite& s, std::string_view label, BytesView value);
// ExpandWithLabel: KDF.Expand over KDFLabel with "MLS 1.0 " before the label.
Result<SecretBytes, MlsError> expand_with_label(const CipherSuite& s, BytesView secret, std::string_view label,
                                                BytesView context, std::size_t length);
Result<SecretBytes, MlsError> derive_secret(const CipherSuite& s, BytesView secret, std::string_view label);
Result<SecretBytes, MlsError> derive_tree_secret(const CipherSuite& s, BytesView secret, std::string_view label,
                                                 std::uint32_t generation, std::size_t length);

// A signature key made once from its 32-byte Ed25519 seed, for a member that signs often.
using SigningKey = crypto::Ed25519SigningKey;
Result<SigningKey, MlsError> signing_key(const CipherSuite& s, BytesView private_key);

// Signatures over SignContent; the private key is the 32-byte Ed25519 seed.
Result<Bytes, MlsError> sign_with_label(const CipherSuite& s, BytesView private_key, std::string_view label,
                                        BytesView content);
Result<Bytes, MlsError> sign_with_label(const CipherSuite& s, const SigningKey& key, std::string_view label,
                                        BytesView content);
bool verify_with_label(const CipherSuite& s, BytesView public_key, std::string_view label, BytesView content,
                       BytesView signature);
// The public half that belongs to a 32-byte signature seed.
Result<Bytes, MlsError> signature_public_key(const CipherSuite& s, BytesView private_key);

// SignContent and EncryptContext share this form: the prefixed label, then the content, both opaque.
Bytes labeled_context(std::string_view label, BytesView context);

struct LabeledCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};

// HPKE single-shot base mode with EncryptContext as info and empty associated data.
Result<LabeledCiphertext, MlsError> encrypt_with_label(const CipherSuite& s, BytesView public_key,
                                                       std::string_view label, BytesView context,
                                                       BytesView plaintext, Rng& rng);
Result<SecretBytes, MlsError> decrypt_with_label(const CipherSuite& s, BytesView private_key,
                                                 std::string_view label, BytesView context, BytesView kem_output,
                                                 BytesView ciphertext);

// HPKE key pairs of the suite's KEM.
Result<crypto::hpke::KeyPair, MlsError> generate_hpke_key_pair(const CipherSuite& s, Rng& rng);
Result<crypto::hpke::KeyPair, MlsError> derive_hpke_key_pair(const CipherSuite& s, BytesView ikm);

// Fresh random bytes from the injected source.
Result<Bytes, MlsError> random_bytes(Rng& rng, std::size_t n);

}  // namespace tessary::mls
