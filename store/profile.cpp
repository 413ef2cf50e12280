/*
 * Encodes, decodes, reads and writes the profile record, writes the store's files, and takes the
 * profile lock. The 37-byte record is the 16-byte magic, a 4-byte version, one keeper byte and the
 * 16-byte id. write_profile_record writes local.key before profile, each through
 * write_file_atomically, which turns the platform's failing step into an I/O context. lock_profile
 * takes an exclusive lock that does not wait, and reports another holder as InUse.
 */
#include "store/profile.hpp"

#include <algorithm>

#include "platform/atomic_file.hpp"

namespace tessary::store {
namespace {

constexpr std::string_view kProfileMagic = "CORVANE-PROFILE0";
constexpr std::uint32_t kProfileVersion = 1;

}  // namespace

std::string_view keeper_name(KeyKeeper k) noexcept {
  return k == KeyKeeper::ProfileFolder ? "the profile folder (unprotected)" : "the credential store";
}

Bytes encode_profile_record(const ProfileRecord& record) {
  Bytes out;
  out.reserve(kProfileRecordSize);
  append(out, kProfileMagic);
  put_be(out, kProfileVersion, 4);
  // The keeper goes out as its enum value, 1 or 2.
  out.push_back(static_cast<std::uint8_t>(record.keeper));
  append(out, record.id);
  return out;
}

Result<ProfileRecord, StoreError> decode_profile_record(BytesView b) {
  // The checks run in a fixed order, so the error names the first fault: a 21-byte record with
  // good magic, version and keeper gives "truncated" at the length check, and a 38-byte one gives
  // "trailing bytes".
  if (b.size() < 16) return unexpected(StoreError::rejected("truncated"));
  // Comparing 16 bytes is within bounds because the size check above passed.
  if (!std::equal(kProfileMagic.begin(), kProfileMagic.end(), b.begin()))
    return unexpected(StoreError::rejected("not a profile record"));
  if (b.size() < 20) return unexpected(StoreError::rejected("truncated"));
  const auto version = static_cast<std::uint32_t>(get_be(b, 16, 4));
  if (version != kProfileVersion) return unexpected(StoreError::unknown_version(version));
  // Exactly 20 bytes means the keeper byte is missing.
  if (b.size() == 20) return unexpected(StoreError::rejected("truncated"));
  const std::uint8_t keeper = b[20];
  // Only the two KeyKeeper values pass, so the cast below never makes an unnamed enum value.
  if (keeper != 1 && keeper != 2) return unexpected(StoreError::rejected("unknown key keeper"));
  if (b.size() < kProfileRecordSize) return unexpected(StoreError::rejected("truncated"));
  if (b.size() > kProfileRecordSize) return unexpected(StoreError::rejected("trailing bytes"));
  ProfileRecord r;
  r.keeper = static_cast<KeyKeeper>(keeper);
  // Bytes 21 through 36 are the id.
  std::copy(b.begin() + 21, b.begin() + 37, r.id.begin());
  return r;
}

Result<std::optional<ProfileRecord>, StoreError> read_profile_record(const std::filesystem::path& folder,
                                                                     const StoreEnv& env) {
  auto bytes = platform::read_whole_file(folder / kProfileFile, *env.files);
  if (!bytes) {
    // Only a file that is missing when opened counts as no record; any other open error, or an
    // error while reading, is an I/O error.
    if (bytes.error().step == platform::ReadFailure::Step::Open && bytes.error().kind == IoKind::NotFound) {
      return std::optional<ProfileRecord>{};
    }
    return unexpected(StoreError::io("reading the profile record", bytes.error().kind));
  }
  auto record = decode_profile_record(bytes->view());
  if (!record) return unexpected(record.error());
  return std::optional<ProfileRecord>(*record);
}

Status<StoreError> write_profile_record(const std::filesystem::path& folder, const ProfileRecord& record,
                                        const SecretArray<kProfileKeySize>& profile_key, const StoreEnv& env) {
  // The key file goes first, so a record naming the folder keeper is only written once local.key
  // is in place.
  if (record.keeper == KeyKeeper::ProfileFolder) {
    auto written = write_file_atomically(folder, kLocalKeyFile, kLocalKeyTemp, profile_key.view(), env);
    if (!written) return written;
  }
  return write_file_atomically(folder, kProfileFile, kProfileTemp, encode_profile_record(record), env);
}

Status<StoreError> write_file_atomically(const std::filesystem::path& folder, std::string_view final_name,
                                         std::string_view temporary_name, BytesView bytes, const StoreEnv& env) {
  auto r = platform::write_file_atomically(folder, final_name, temporary_name, bytes, *env.files);
  if (r) return {};
  using Step = platform::WriteFailure::Step;
  // This starting value covers a step the switch does not name.
  std::string_view context = "creating a profile file";
  switch (r.error().step) {
    case Step::Create: context = "creating a profile file"; break;
    case Step::Write: context = "writing a profile file"; break;
    case Step::Flush: context = "flushing a profile file"; break;
    case Step::Replace: context = "replacing a profile file"; break;
  }
  return unexpected(StoreError::io(context, r.error().kind));
}

Result<ProfileLock, StoreError> lock_profile(const std::filesystem::path& folder, const StoreEnv& env) {
  // NoWait makes a held lock fail at once instead of blocking; create makes the lock file if it is
  // absent.
  auto lock = platform::FileLock::acquire(folder / kLockFile, platform::LockMode::Exclusive, platform::LockWait::NoWait,
                                          /*create=*/true, *env.files);
  if (lock) return std::move(*lock);
  const auto& f = lock.error();
  if (f.step == platform::LockFailure::Step::Open)
    return unexpected(StoreError::io("opening the profile lock", f.kind));
  // held_elsewhere separates contention, shown as InUse, from other locking errors.
  if (f.held_elsewhere) return unexpected(StoreError::make(StoreError::Kind::InUse));
  return unexpected(StoreError::io("locking the profile", f.kind));
}

}  // namespace tessary::store
