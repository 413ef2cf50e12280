#include "chain/identity_directory.hpp"

#include <cerrno>
#include <string>

#include "base/hex.hpp"
#include "chain/file_ledger.hpp"

namespace tessary::chain {

Result<IdentityDirectory, IdentityError> open_identity_directory(const std::filesystem::path& base) {
  if (auto made = fs::create_dirs(base / "identities"); !made) {
    return unexpected(IdentityError::io("creating the identity directory", made.error()));
  }
  return IdentityDirectory{base};
}

Result<fs::FileLock, IdentityError> lock_identities(const std::filesystem::path& base, fs::LockMode mode) {
  auto lock = lock_ledger(base / "identities.lock", mode);
  if (!lock) return unexpected(identity_error_from_ledger(lock.error()));
  return std::move(*lock);
}

std::filesystem::path record_path(const std::filesystem::path& base, const Address& wallet) {
  return base / "identities" / (to_hex(wallet) + ".json");
}

Result<std::optional<IdentityRecord>, IdentityError> read_record_file(const std::filesystem::path& base,
                                                                    const Address& wallet) {
  auto raw = fs::read_file(record_path(base, wallet));
  if (!raw) {
    // A base folder whose `identities` was never made has no records yet.
    if (raw.error() == ENOTDIR) return std::optional<IdentityRecord>{};
    return unexpected(IdentityError::io("reading a record", raw.error()));
  }
  if (!*raw) return std::optional<IdentityRecord>{};
  const auto& bytes = **raw;
  auto record = decode_identity_record(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!record) return unexpected(record.error());
  if (record->wallet != wallet) return unexpected(IdentityError::malformed("record names another wallet"));
  return std::optional<IdentityRecord>{std::move(*record)};
}

Result<std::optional<IdentityRecord>, IdentityError> file_read_identity_record(const IdentityDirectory& d,
                                                                             const Address& wallet) {
  auto lock = lock_identities(d.dir, fs::LockMode::Shared);
  if (!lock) return unexpected(lock.error());
  return read_record_file(d.dir, wallet);
}

Status<IdentityError> file_add_device(const IdentityDirectory& d, const Address& wallet, const Address& device_key,
                                      std::uint64_t slot) {
  auto lock = lock_identities(d.dir, fs::LockMode::Exclusive);
  if (!lock) return unexpected(lock.error());
  auto existing = read_record_file(d.dir, wallet);
  if (!existing) return unexpected(existing.error());
  auto updated = add_device_rule(*existing, wallet, device_key, slot);
  if (!updated) return unexpected(updated.error());
  const std::string json = encode_identity_record(*updated);

  const auto target = record_path(d.dir, wallet);
  auto tmp = target;
  tmp.replace_extension("tmp");
  if (auto w = fs::replace_file(tmp, target, as_bytes(json)); !w) {
    return unexpected(IdentityError::io(w.error().replacing ? "replacing a record" : "writing a record", w.error().err));
  }
  return {};
}

}  // namespace tessary::chain
