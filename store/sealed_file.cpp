/*
 * Seals and opens single files under a key derived from the profile key, and reads or writes them
 * as "<name>.sealed" in the profile folder. Each seal draws a random salt, and HKDF-SHA256 turns
 * the profile key and that salt into an AES-256-GCM key and nonce. The associated data is built
 * from the file's name, so a sealed file only opens under the name it was sealed for. A file is
 * laid out as a 16-character magic, a big-endian version, the salt, then the ciphertext with its
 * tag. Reading and writing both first check the name and obtain the profile key, and writing goes
 * through a randomly named temporary file.
 */
#include "store/sealed_file.hpp"

#include <algorithm>
#include <string>

#include "base/hex.hpp"
#include "core/labels.hpp"
#include "crypto/primitives.hpp"
#include "platform/atomic_file.hpp"

namespace tessary::store {
namespace {

constexpr std::string_view kMagic = "CORVANE-SEALED-0";
constexpr std::uint32_t kVersion = 1;
constexpr std::string_view kSealedSuffix = ".sealed";

std::string file_seal_name(std::string_view name) { return "file/" + std::string(name); }

// Steps 2 and 3 shared by reading and writing: the profile record must exist, then its key.
Result<SecretArray<kProfileKeySize>, StoreError> profile_key_of(const std::filesystem::path& folder,
                                                                const KeyKeeperChoice& choice, const StoreEnv& env) {
  // The profile record is read before the key, so a folder without a profile reports NoProfile
  // rather than a key failure.
  auto record = read_profile_record(folder, env);
  if (!record) return unexpected(record.error());
  if (!record->has_value()) return unexpected(StoreError::make(StoreError::Kind::NoProfile));
  return read_profile_key(folder, **record, choice, env);
}

}  // namespace

Result<LocalKey, core::CoreError> derive_local_key(BytesView profile_key, BytesView salt) {
  // The salt is the HKDF salt, the profile key the input keying material and the local label the
  // info; 44 bytes cover a 32-byte key plus a 12-byte nonce.
  auto okm = crypto::hkdf_sha256(salt, profile_key, as_bytes(core::kLabelLocal), 44);
  if (!okm) return unexpected(core::CoreError::library(std::string(crypto::crypto_error_name(okm.error()))));
  if (okm->size() != 44) return unexpected(core::CoreError::library("short HKDF output"));
  LocalKey k;
  // The first 32 bytes become the AES-256 key and the next 12 the GCM nonce; since both come from
  // the salt, a fresh salt gives a fresh pair.
  std::copy_n(okm->data(), 32, k.key.data());
  std::copy_n(okm->data() + 32, 12, k.nonce.data());
  return k;
}

StoreError crypto_to_store_error(const core::CoreError& e) {
  // A too-short input is reported as a truncated file, and a failed authentication as a sealed
  // file that would not open; any other core error is treated as a key failure.
  switch (e.kind) {
    case core::CoreError::Kind::TooShort: return StoreError::rejected("truncated");
    case core::CoreError::Kind::NotOpened: return StoreError::make(StoreError::Kind::SealedOpen);
    default: return StoreError::device_key("the local cipher failed");
  }
}

Status<StoreError> seal_local_in_place(Rng& rng, BytesView profile_key, std::string_view seal_name,
                                       std::span<std::uint8_t> file) {
  // The span must already hold the plaintext at kSealedPlaintextAt and leave room for the tag at
  // its end.
  if (file.size() < kSealedPlaintextAt + crypto::kAeadTagSize)
    return unexpected(crypto_to_store_error(core::CoreError::library("InvalidLength")));
  ByteArray<kSealedSaltSize> salt{};
  if (!rng.fill(salt)) return unexpected(crypto_to_store_error(core::CoreError::library("InsufficientRandomness")));
  auto key = derive_local_key(profile_key, salt);
  if (!key) return unexpected(crypto_to_store_error(key.error()));
  auto aad = core::local_seal_context(seal_name, core::kLocalPurposeSealedFile);
  if (!aad) return unexpected(crypto_to_store_error(aad.error()));
  auto ct = crypto::aead_seal_in_place(crypto::AeadAlg::Aes256Gcm, key->key.view(), key->nonce.view(), *aad,
                                       file.subspan(kSealedPlaintextAt));
  if (!ct)
    return unexpected(
        crypto_to_store_error(core::CoreError::library(std::string(crypto::crypto_error_name(ct.error())))));
  // The header is written only after encryption has succeeded in place.
  std::uint8_t* p = std::copy(kMagic.begin(), kMagic.end(), file.data());
  // The version is written most significant byte first, so version 1 becomes the bytes 00 00 00
  // 01.
  for (int i = 3; i >= 0; --i) *p++ = static_cast<std::uint8_t>(kVersion >> (8 * i));
  std::copy(salt.begin(), salt.end(), p);
  return {};
}

Result<Bytes, StoreError> seal_local(Rng& rng, BytesView profile_key, std::string_view seal_name, BytesView plaintext) {
  // One buffer holds the header, the plaintext and the tag, so sealing needs no second copy.
  Bytes out(kSealedPlaintextAt + plaintext.size() + crypto::kAeadTagSize);
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + kSealedPlaintextAt);
  auto sealed = seal_local_in_place(rng, profile_key, seal_name, out);
  if (!sealed) {
    // On failure the buffer may still hold plaintext, so it is wiped before it is dropped.
    wipe_vector(out);
    return unexpected(sealed.error());
  }
  return out;
}

Result<SecretBytes, StoreError> open_local(BytesView profile_key, std::string_view seal_name, BytesView bytes) {
  // The length is checked before the magic is compared, so the comparison never reads past the
  // input.
  if (bytes.size() < 16) return unexpected(StoreError::rejected("truncated"));
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
    return unexpected(StoreError::rejected("not a sealed file"));
  if (bytes.size() < kSealedHeaderSize) return unexpected(StoreError::rejected("truncated"));
  const auto version = static_cast<std::uint32_t>(get_be(bytes, 16, 4));
  if (version != kVersion) return unexpected(StoreError::unknown_version(version));
  const BytesView body = bytes.subspan(kSealedHeaderSize);
  // A body with no room for a salt and a tag is reported through TooShort, which maps to the same
  // "truncated" refusal.
  if (body.size() < kSealedSaltSize + crypto::kAeadTagSize) {
    return unexpected(crypto_to_store_error(
        core::CoreError::too_short("sealed local file", kSealedSaltSize + crypto::kAeadTagSize, body.size())));
  }

  auto key = derive_local_key(profile_key, body.first(kSealedSaltSize));
  if (!key) return unexpected(crypto_to_store_error(key.error()));
  auto aad = core::local_seal_context(seal_name, core::kLocalPurposeSealedFile);
  if (!aad) return unexpected(crypto_to_store_error(aad.error()));
  auto pt = crypto::aes256gcm_open(key->key.view(), key->nonce.view(), *aad, body.subspan(kSealedSaltSize));
  if (!pt) {
    // A failed authentication (wrong key, altered bytes or another file name) becomes SealedOpen;
    // other crypto errors are mapped as library failures.
    if (pt.error() == crypto::CryptoError::AeadDecryptionError) {
      return unexpected(crypto_to_store_error(core::CoreError::not_opened()));
    }
    return unexpected(
        crypto_to_store_error(core::CoreError::library(std::string(crypto::crypto_error_name(pt.error())))));
  }
  return std::move(*pt);
}

bool is_sealed_file_name(std::string_view name) noexcept {
  // Only lowercase letters, digits and '-' are allowed, so a name holds no slash or dot and cannot
  // reach outside the folder or clash with the suffixes.
  if (name.empty() || name.size() > kSealedNameMax) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<SecretBytes, StoreError> read_sealed_file(const std::filesystem::path& folder, std::string_view name,
                                                 const KeyKeeperChoice& choice, const StoreEnv& env) {
  if (!is_sealed_file_name(name)) return unexpected(StoreError::make(StoreError::Kind::BadName));
  auto key = profile_key_of(folder, choice, env);
  if (!key) return unexpected(key.error());

  auto bytes = platform::read_whole_file(folder / (std::string(name) + std::string(kSealedSuffix)), *env.files);
  if (!bytes) {
    // Only a missing file at the open step means there is no sealed file; every other read failure
    // is an I/O error.
    if (bytes.error().step == platform::ReadFailure::Step::Open && bytes.error().kind == IoKind::NotFound) {
      return unexpected(StoreError::make(StoreError::Kind::NoSealedFile));
    }
    return unexpected(StoreError::io("reading a sealed file", bytes.error().kind));
  }
  // The name goes into the associated data with a "file/" prefix, matching what write_sealed_file
  // sealed under.
  return open_local(key->view(), file_seal_name(name), bytes->view());
}

Status<StoreError> write_sealed_file(const std::filesystem::path& folder, std::string_view name, BytesView plaintext,
                                     const KeyKeeperChoice& choice, const StoreEnv& env) {
  if (!is_sealed_file_name(name)) return unexpected(StoreError::make(StoreError::Kind::BadName));
  auto key = profile_key_of(folder, choice, env);
  if (!key) return unexpected(key.error());

  auto sealed = seal_local(*env.rng, key->view(), file_seal_name(name), plaintext);
  if (!sealed) return unexpected(sealed.error());

  ByteArray<8> suffix{};
  if (!env.rng->fill(suffix)) return unexpected(StoreError::device_key("the random source failed"));
  const std::string final_name = std::string(name) + std::string(kSealedSuffix);
  // A random 16-hex-digit suffix gives each write its own temporary name, for example
  // "<name>.sealed.<hex>.tmp", before it is moved into place.
  const std::string temp_name = final_name + "." + to_hex(suffix) + ".tmp";
  return write_file_atomically(folder, final_name, temp_name, *sealed, env);
}

}  // namespace tessary::store
