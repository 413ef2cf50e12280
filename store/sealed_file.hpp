#pragma once
// Sealed files: bytes encrypted under the profile key for a seal name. Each seal draws a fresh salt;
// key and nonce come from the profile key and that salt, and the seal name is bound in.
#include <filesystem>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "core/error.hpp"
#include "store/error.hpp"
#include "store/key_keeper.hpp"
#include "store/profile.hpp"

namespace tessary::store {

inline constexpr std::size_t kSealedHeaderSize = 20;  // magic and version
inline constexpr std::size_t kSealedSaltSize = 32;
inline constexpr std::size_t kSealedNameMax = 64;
// Where the ciphertext starts: after the header and the salt.
inline constexpr std::size_t kSealedPlaintextAt = kSealedHeaderSize + kSealedSaltSize;

struct LocalKey {
  SecretArray<32> key;
  SecretArray<12> nonce;
};

// HKDF-SHA256 (salt, profile key) expanded with "corvane/v0/local" to 44 bytes: key, then nonce.
Result<LocalKey, core::CoreError> derive_local_key(BytesView profile_key, BytesView salt);

// TooShort: Rejected "truncated"; NotOpened: SealedOpen; anything else: DeviceKey "the local cipher failed".
StoreError crypto_to_store_error(const core::CoreError& e);

Result<Bytes, StoreError> seal_local(Rng& rng, BytesView profile_key, std::string_view seal_name, BytesView plaintext);
// Seals where the bytes lie, so a large plaintext is never copied: `file` is the whole sealed file to
// be, its plaintext from kSealedPlaintextAt on and its last 16 bytes room for the tag. On
// failure the plaintext may be left as it was.
Status<StoreError> seal_local_in_place(Rng& rng, BytesView profile_key, std::string_view seal_name,
                                       std::span<std::uint8_t> file);
Result<SecretBytes, StoreError> open_local(BytesView profile_key, std::string_view seal_name, BytesView bytes);

// 1 to 64 characters of a-z, 0-9 and "-".
bool is_sealed_file_name(std::string_view name) noexcept;

// The plaintext of `<name>.sealed`, opened under the seal name "file/<name>".
Result<SecretBytes, StoreError> read_sealed_file(const std::filesystem::path& folder, std::string_view name,
                                                 const KeyKeeperChoice& choice, const StoreEnv& env = {});
// Seals and replaces `<name>.sealed` through `<name>.sealed.<16 hex>.tmp`.
Status<StoreError> write_sealed_file(const std::filesystem::path& folder, std::string_view name, BytesView plaintext,
                                     const KeyKeeperChoice& choice, const StoreEnv& env = {});

}  // namespace tessary::store
