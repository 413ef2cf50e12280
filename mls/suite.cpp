/*
 * Holds the table of supported cipher suites and the labelled operations built on them: label
 * encoding, ExpandWithLabel and its derive helpers, reference hashes, and Ed25519 signing over
 * labelled content. Lookups return pointers into the static table, so a suite pointer stays valid
 * for the life of the program. Signing and verification both build SignContent with
 * labeled_context and then act on those bytes.
 */
#include "mls/suite.hpp"

#include <algorithm>
#include <array>

#include "crypto/ed25519.hpp"
#include "mls/codec.hpp"

namespace tessary::mls {

namespace {

using crypto::AeadAlg;
using crypto::HashAlg;
namespace hpke = crypto::hpke;

// Fields follow CipherSuite order: id, hash, AEAD, HPKE triple, then Nh, Nk, Nn and signature
// scheme; the second entry, for example, has Nh 48 and a 32-byte AEAD key.
constexpr CipherSuite kSuites[] = {
    {kSuiteX25519Aes128Sha256Ed25519, HashAlg::Sha256, AeadAlg::Aes128Gcm,
     {hpke::KemId::DhKemX25519Sha256, hpke::KdfId::HkdfSha256, hpke::AeadId::Aes128Gcm}, 32, 16, 12,
     kSignatureSchemeEd25519},
    {kSuiteXWingAes256Sha384Ed25519, HashAlg::Sha384, AeadAlg::Aes256Gcm,
     {hpke::KemId::XWing, hpke::KdfId::HkdfSha384, hpke::AeadId::Aes256Gcm}, 48, 32, 12, kSignatureSchemeEd25519},
};

// Placed before every label, in KDFLabel and in SignContent alike.
constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// The label with its prefix, as an opaque vector.
void write_label(Writer& w, std::string_view label) {
  // The vector length covers the prefix and the label together.
  w.varint(kLabelPrefix.size() + label.size());
  w.raw(as_bytes(kLabelPrefix));
  w.raw(as_bytes(label));
}

// Room for a label and a context, each with the longest varint length.
std::size_t labeled_size(std::string_view label, BytesView context) {
  // Allows four bytes for each length. Example: label "tree" with an empty context gives 4 + 8 + 4
  // + 4 + 0 = 20.
  return 4 + kLabelPrefix.size() + label.size() + 4 + context.size();
}

}  // namespace

Bytes labeled_context(std::string_view label, BytesView context) {
  Writer w(labeled_size(label, context));
  write_label(w, label);
  w.opaque(context);
  return w.take();
}

const CipherSuite* find_suite(std::uint16_t id) noexcept {
  // Linear search over the static table; an id not listed gives nullptr.
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Result<const CipherSuite*, MlsError> require_suite(std::uint16_t id) {
  const auto* s = find_suite(id);
  if (!s) return unexpected(MlsError::UnsupportedSuite);
  return s;
}

Bytes suite_hash(const CipherSuite& s, BytesView data) { return crypto::hash(s.hash, data); }

SecretBytes suite_mac(const CipherSuite& s, BytesView key, BytesView data) { return crypto::hmac(s.hash, key, data); }

SecretBytes suite_extract(const CipherSuite& s, BytesView salt, BytesView ikm) {
  return crypto::hkdf_extract(s.hash, salt, ikm);
}

Bytes ref_hash(const CipherSuite& s, std::string_view label, BytesView value) {
  Writer w;
  // The label is written without the "MLS 1.0 " prefix, unlike ExpandWithLabel.
  w.opaque(as_bytes(label));
  w.opaque(value);
  return suite_hash(s, w.bytes());
}

Result<SecretBytes, MlsError> expand_with_label(const CipherSuite& s, BytesView secret, std::string_view label,
                                                BytesView context, std::size_t length) {
  // KDFLabel carries the length in 16 bits, so larger outputs cannot be encoded.
  if (length > 0xFFFF) return unexpected(MlsError::Crypto);
  const std::size_t label_size = kLabelPrefix.size() + label.size();
  Result<SecretBytes, crypto::CryptoError> out;
  // Values under 0x40 encode as one varint byte equal to the value, so these hand-built bytes
  // match what Writer would emit. Example: label "tree" gives label_size 12.
  if (label_size < 0x40 && context.size() < 0x40) {
    // The ratchets' labels are short: KDFLabel is built on the stack, each length in one byte.
    std::array<std::uint8_t, 2 + 1 + 0x3F + 1 + 0x3F> info;
    auto* at = info.data();
    *at++ = static_cast<std::uint8_t>(length >> 8);
    *at++ = static_cast<std::uint8_t>(length);
    *at++ = static_cast<std::uint8_t>(label_size);
    at = std::copy(kLabelPrefix.begin(), kLabelPrefix.end(), at);
    at = std::copy(label.begin(), label.end(), at);
    *at++ = static_cast<std::uint8_t>(context.size());
    at = std::copy(context.begin(), context.end(), at);
    out = crypto::hkdf_expand(s.hash, secret, BytesView(info.data(), at), length);
  } else {
    // Longer labels or contexts take the general Writer path, and its failure state is checked
    // before expanding.
    Writer w(2 + labeled_size(label, context));
    w.u16(static_cast<std::uint16_t>(length));
    write_label(w, label);
    w.opaque(context);
    if (!w.ok()) return unexpected(MlsError::BadLength);
    out = crypto::hkdf_expand(s.hash, secret, w.bytes(), length);
  }
  if (!out) return unexpected(MlsError::Crypto);
  return std::move(*out);
}

Result<SecretBytes, MlsError> derive_secret(const CipherSuite& s, BytesView secret, std::string_view label) {
  // Empty context and an Nh-byte output.
  return expand_with_label(s, secret, label, {}, s.nh);
}

Result<SecretBytes, MlsError> derive_tree_secret(const CipherSuite& s, BytesView secret, std::string_view label,
                                                 std::uint32_t generation, std::size_t length) {
  // The generation is the context, as four big-endian bytes.
  return expand_with_label(s, secret, label, be32(generation), length);
}

// The suite is ignored: both table entries use Ed25519, so the key is always built from the seed.
Result<SigningKey, MlsError> signing_key(const CipherSuite&, BytesView private_key) {
  auto key = SigningKey::from_seed(private_key);
  if (!key) return unexpected(MlsError::Crypto);
  return std::move(*key);
}

Result<Bytes, MlsError> sign_with_label(const CipherSuite& s, BytesView private_key, std::string_view label,
                                        BytesView content) {
  // Rebuilds the key on every call; the SigningKey overload avoids that for repeated signing.
  auto key = signing_key(s, private_key);
  if (!key) return unexpected(key.error());
  return sign_with_label(s, *key, label, content);
}

Result<Bytes, MlsError> sign_with_label(const CipherSuite&, const SigningKey& key, std::string_view label,
                                        BytesView content) {
  const auto tbs = labeled_context(label, content);
  auto sig = key.sign(tbs);
  if (!sig) return unexpected(MlsError::Crypto);
  return Bytes(sig->begin(), sig->end());
}

bool verify_with_label(const CipherSuite&, BytesView public_key, std::string_view label, BytesView content,
                       BytesView signature) {
  const auto tbs = labeled_context(label, content);
  // Returns false for any failure, including a malformed key or signature, rather than an error
  // code.
  return crypto::ed25519_verify(public_key, tbs, signature);
}

Result<Bytes, MlsError> signature_public_key(const CipherSuite&, BytesView private_key) {
  auto pub = crypto::ed25519_public_from_seed(private_key);
  if (!pub) return unexpected(MlsError::Crypto);
  return Bytes(pub->begin(), pub->end());
}

Result<Bytes, MlsError> random_bytes(Rng& rng, std::size_t n) {
  Bytes out(n);
  // A failed fill is reported as a crypto error, and the buffer is not returned.
  if (!rng.fill(out)) return unexpected(MlsError::Crypto);
  return out;
}

}  // namespace tessary::mls
