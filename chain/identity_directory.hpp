#pragma once
// The identity folder of a file ledger: `identities.lock` in the base folder and, in `identities`,
// one JSON record per wallet named by its 64 lower-case hex digits and ".json".
#include <filesystem>
#include <optional>

#include "chain/identity.hpp"
#include "chain/ledger.hpp"
#include "platform/file_lock.hpp"

namespace tessary::chain {

Result<IdentityDirectory, IdentityError> open_identity_directory(const std::filesystem::path& base,
                                                                 platform::FileOps& ops = platform::system_file_ops());

Result<std::optional<IdentityRecord>, IdentityError> file_read_identity_record(const IdentityDirectory& d,
                                                                             const Address& wallet);

// Reads, applies add_device_rule and replaces the record whole, all under the exclusive lock.
Status<IdentityError> file_add_device(const IdentityDirectory& d, const Address& wallet, const Address& device_key,
                                      std::uint64_t slot);

Result<platform::FileLock, IdentityError> lock_identities(const std::filesystem::path& base, platform::LockMode mode,
                                                          platform::FileOps& ops = platform::system_file_ops());
std::filesystem::path record_path(const std::filesystem::path& base, const Address& wallet);
// Takes no lock.
Result<std::optional<IdentityRecord>, IdentityError> read_record_file(
    const std::filesystem::path& base, const Address& wallet, platform::FileOps& ops = platform::system_file_ops());

}  // namespace tessary::chain
