#pragma once
// The profile folder: its 37-byte profile record, the profile lock, and the one way the store writes
// a file (temporary name, flushed, moved over the final name).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_ops.hpp"
#include "store/error.hpp"

namespace tessary::store {

// What the store's operations reach the system through; tests swap either.
struct StoreEnv {
  platform::FileOps* files = &platform::system_file_ops();
  Rng* rng = &system_rng();
};

inline constexpr std::string_view kProfileFile = "profile";
inline constexpr std::string_view kProfileTemp = "profile.tmp";
inline constexpr std::string_view kLocalKeyFile = "local.key";
inline constexpr std::string_view kLocalKeyTemp = "local.key.tmp";
inline constexpr std::string_view kLockFile = "lock";
inline constexpr std::size_t kProfileRecordSize = 37;
inline constexpr std::size_t kProfileKeySize = 32;

enum class KeyKeeper : std::uint8_t {
  CredentialStore = 1,
  ProfileFolder = 2,
};

// "the credential store", "the profile folder (unprotected)"
std::string_view keeper_name(KeyKeeper k) noexcept;

struct ProfileRecord {
  KeyKeeper keeper = KeyKeeper::CredentialStore;
  ByteArray<16> id{};
  bool operator==(const ProfileRecord&) const = default;
};

Bytes encode_profile_record(const ProfileRecord& record);
// The checks of a read record's bytes, in their fixed order.
Result<ProfileRecord, StoreError> decode_profile_record(BytesView bytes);

// None when the folder has no `profile`.
Result<std::optional<ProfileRecord>, StoreError> read_profile_record(const std::filesystem::path& folder,
                                                                     const StoreEnv& env = {});
// Writes `local.key` first when the folder keeps the key, then `profile`.
Status<StoreError> write_profile_record(const std::filesystem::path& folder, const ProfileRecord& record,
                                        const SecretArray<kProfileKeySize>& profile_key, const StoreEnv& env = {});

Status<StoreError> write_file_atomically(const std::filesystem::path& folder, std::string_view final_name,
                                         std::string_view temporary_name, BytesView bytes, const StoreEnv& env = {});

// Held until destroyed; a second holder, in this process or another, gets `InUse` at once.
using ProfileLock = platform::FileLock;
Result<ProfileLock, StoreError> lock_profile(const std::filesystem::path& folder, const StoreEnv& env = {});

}  // namespace tessary::store
