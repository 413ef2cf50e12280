/*
 * Builds and reads knocks. seal_knock encodes a blob pointer and seals it with single-shot HPKE to
 * a key package's init key. It then lays out the class byte, the 8-byte reference prefix, the
 * encapsulation and the ciphertext. decode_knock splits those fields back out at fixed offsets,
 * and open_sealed_bundle decrypts them with a raw or expanded private key and decodes the pointer.
 * The recipient's inbox label is the HPKE info and the prefix is the associated data, so a knock
 * opens only for the wallet it names and only with its prefix unaltered.
 */
#include "core/knock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/labels.hpp"
#include "crypto/hpke.hpp"
#include "mls/key_package.hpp"
#include "mls/suite.hpp"

namespace tessary::core {
namespace {

// Used both to seal and to open; a key package of any other MLS suite is refused before its init
// key reaches this suite.
constexpr crypto::hpke::Suite kKnockHpke{crypto::hpke::KemId::XWing, crypto::hpke::KdfId::HkdfSha384,
                                         crypto::hpke::AeadId::Aes256Gcm};

}  // namespace

Result<Bytes, CoreError> seal_knock(Rng& rng, const mls::KeyPackage& key_package, const ByteArray<32>& peer_wallet,
                                    const Pointer& pointer) {
  if (key_package.cipher_suite != mls::kSuiteXWingAes256Sha384Ed25519) {
    return unexpected(CoreError::cipher_suite(key_package.cipher_suite));
  }
  const mls::CipherSuite* suite = mls::find_suite(key_package.cipher_suite);
  auto ref = mls::key_package_ref(*suite, key_package);
  if (!ref) return unexpected(CoreError::library(std::string(mls::mls_error_text(ref.error()))));
  // Only the first 8 bytes of the reference travel in clear, and a shorter reference cannot supply
  // them.
  if (ref->size() < 8) return unexpected(CoreError::too_short("field", 8, ref->size()));
  const BytesView prefix = BytesView(*ref).first(8);

  Bytes plain = encode_blob_pointer(pointer);
  auto sealed = crypto::hpke::seal_base(kKnockHpke, key_package.init_key, inbox_label(peer_wallet), prefix, plain, rng);
  // The encoded pointer carries the blob key, so it is wiped as soon as sealing returns, whether
  // sealing succeeded or failed.
  wipe_vector(plain);
  if (!sealed) return unexpected(CoreError::library(std::string(crypto::crypto_error_name(sealed.error()))));
  // Keeps the fixed layout: the 183-byte pointer plus a 16-byte GCM tag is 199 bytes, and 1 + 8 +
  // 1120 + 199 = 1328.
  if (sealed->enc.size() != kKnockEncSize || sealed->ciphertext.size() != kKnockCiphertextSize) {
    return unexpected(CoreError::library(fmt::format("HPKE returned {} and {} bytes, expected {} and {}",
                                                     sealed->enc.size(), sealed->ciphertext.size(), kKnockEncSize,
                                                     kKnockCiphertextSize)));
  }
  Bytes out;
  out.reserve(kKnockSize);
  out.push_back(kKnockClass);
  append(out, prefix);
  append(out, sealed->enc);
  append(out, sealed->ciphertext);
  return out;
}

Result<KnockParts, CoreError> decode_knock(BytesView bytes) {
  if (bytes.empty()) return unexpected(CoreError::empty_instruction());
  if (bytes[0] != kKnockClass) return unexpected(CoreError::wrong_class(kKnockClass, bytes[0]));
  if (bytes.size() != kKnockSize) return unexpected(CoreError::bad_length("knock", bytes.size()));
  KnockParts parts;
  // The prefix sits at offsets 1 to 8, the encapsulation at 9 to 1128 and the ciphertext at 1129
  // to 1327. The exact-length check above keeps every subspan in range.
  std::copy_n(bytes.begin() + 1, 8, parts.prefix.begin());
  const auto enc = bytes.subspan(9, kKnockEncSize);
  const auto ct = bytes.subspan(9 + kKnockEncSize);
  parts.encapsulated_key.assign(enc.begin(), enc.end());
  parts.ciphertext.assign(ct.begin(), ct.end());
  return parts;
}

Result<Pointer, CoreError> open_sealed_bundle(const KnockParts& parts, BytesView private_key,
                                              const ByteArray<32>& own_wallet) {
  auto plain = crypto::hpke::open_base(kKnockHpke, parts.encapsulated_key, private_key, inbox_label(own_wallet),
                                       parts.prefix, parts.ciphertext);
  // A wrong key, a wrong wallet or altered bytes all give the same not_opened error, so a holder
  // trying many keys can move on.
  if (!plain) return unexpected(CoreError::not_opened());
  return decode_blob_pointer(plain->view());
}

Result<Pointer, CoreError> open_sealed_bundle(const KnockParts& parts, const crypto::XWingExpandedKey& private_key,
                                              const ByteArray<32>& own_wallet) {
  auto plain = crypto::hpke::open_base(kKnockHpke, parts.encapsulated_key, private_key, inbox_label(own_wallet),
                                       parts.prefix, parts.ciphertext);
  if (!plain) return unexpected(CoreError::not_opened());
  return decode_blob_pointer(plain->view());
}

}  // namespace tessary::core
