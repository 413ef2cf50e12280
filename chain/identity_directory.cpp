/*
 * Stores identity records as JSON files under a base folder and guards them with a lock file,
 * using the ledger's locking routine. Readers take a shared lock and writers an exclusive one.
 * Both build on read_record_file, which takes no lock itself. Adding a device reads the current
 * record, applies add_device_rule, and writes the whole new record atomically through a temporary
 * file, all while the exclusive lock is held.
 */
#include "chain/identity_directory.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/hex.hpp"
#include "chain/file_ledger.hpp"
#include "platform/atomic_file.hpp"

namespace tessary::chain {

Result<IdentityDirectory, IdentityError> open_identity_directory(const std::filesystem::path& base,
                                                                 platform::FileOps& ops) {
  // create_directories also succeeds when the folder already exists, so reopening is not an error.
  // The returned directory keeps a pointer to `ops`, so `ops` must outlive it.
  std::error_code ec;
  std::filesystem::create_directories(base / "identities", ec);
  if (ec) return unexpected(IdentityError::io("creating the identity directory", ec.value()));
  return IdentityDirectory{base, &ops};
}

Result<platform::FileLock, IdentityError> lock_identities(const std::filesystem::path& base, platform::LockMode mode,
                                                          platform::FileOps& ops) {
  // Lock failures arrive as ledger errors and are translated into identity errors.
  auto lock = lock_ledger(base / "identities.lock", mode, ops);
  if (!lock) return unexpected(identity_error_from_ledger(lock.error()));
  return std::move(*lock);
}

std::filesystem::path record_path(const std::filesystem::path& base, const Address& wallet) {
  return base / "identities" / (to_hex(wallet) + ".json");
}

Result<std::optional<IdentityRecord>, IdentityError> read_record_file(const std::filesystem::path& base,
                                                                    const Address& wallet, platform::FileOps& ops) {
  auto raw = platform::read_whole_file(record_path(base, wallet), ops);
  if (!raw) {
    // Only a missing file at the open step means there is no record yet. Any other failure,
    // including one after the file opened, is an I/O error.
    if (raw.error().step == platform::ReadFailure::Step::Open && raw.error().kind == IoKind::NotFound) {
      return std::optional<IdentityRecord>{};
    }
    return unexpected(IdentityError::io("reading a record", raw.error().kind));
  }
  const auto text = std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto record = decode_identity_record(text);
  if (!record) return unexpected(record.error());
  // A file whose contents name a different wallet than the one it was looked up by is refused as
  // Malformed.
  if (record->wallet != wallet) return unexpected(IdentityError::malformed("record names another wallet"));
  return std::optional<IdentityRecord>{std::move(*record)};
}

Result<std::optional<IdentityRecord>, IdentityError> file_read_identity_record(const IdentityDirectory& d,
                                                                             const Address& wallet) {
  // The lock object stays alive in `lock` until the function returns, so it covers the read.
  auto lock = lock_identities(d.dir, platform::LockMode::Shared, *d.ops);
  if (!lock) return unexpected(lock.error());
  return read_record_file(d.dir, wallet, *d.ops);
}

Status<IdentityError> file_add_device(const IdentityDirectory& d, const Address& wallet, const Address& device_key,
                                      std::uint64_t slot) {
  // The exclusive lock spans the read, the rule and the write, so two concurrent adds cannot both
  // start from the same old record and lose one device.
  auto lock = lock_identities(d.dir, platform::LockMode::Exclusive, *d.ops);
  if (!lock) return unexpected(lock.error());
  auto existing = read_record_file(d.dir, wallet, *d.ops);
  if (!existing) return unexpected(existing.error());
  auto updated = add_device_rule(*existing, wallet, device_key, slot);
  if (!updated) return unexpected(updated.error());
  const std::string json = encode_identity_record(*updated);

  // Flushed before the rename, so a crash never leaves an empty or partial record behind the name.
  const std::string hex = to_hex(wallet);
  auto written = platform::write_file_atomically(d.dir / "identities", hex + ".json", hex + ".tmp", as_bytes(json),
                                                 *d.ops);
  if (!written) {
    // The failing step picks the wording: a Replace failure is reported as replacing the record,
    // and any earlier step as writing it.
    const bool replacing = written.error().step == platform::WriteFailure::Step::Replace;
    return unexpected(IdentityError::io(replacing ? "replacing a record" : "writing a record", written.error().kind));
  }
  return {};
}

}  // namespace tessary::chain
