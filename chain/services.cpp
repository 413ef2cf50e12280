/*
 * Forwards the current-slot query to the ledger handle, and reads a wallet's identity record from
 * the source's directory when it has one, otherwise from its chain reader.
 */
#include "chain/services.hpp"

#include "chain/identity_directory.hpp"

namespace tessary::chain {

Result<std::uint64_t, LedgerError> current_slot(const LedgerHandle& handle) { return handle.current_slot(); }

Result<std::optional<IdentityRecord>, IdentityError> read_identity_record(const IdentitySource& source,
                                                                        const Address& wallet) {
  if (const auto* d = source.directory()) return file_read_identity_record(*d, wallet);
  return chain_read_identity_record(*source.chain(), wallet);
}

}  // namespace tessary::chain
