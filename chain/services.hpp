#pragma once
// The two-way choices the engine and the shell make through a ledger handle and an identity source.
#include <cstdint>
#include <optional>

#include "chain/identity.hpp"
#include "chain/ledger.hpp"

namespace tessary::chain {

// The back end's current slot, or its error passed on unchanged.
Result<std::uint64_t, LedgerError> current_slot(const LedgerHandle& handle);

// The wallet's record, none when it has none, or the back end's error passed on unchanged.
Result<std::optional<IdentityRecord>, IdentityError> read_identity_record(const IdentitySource& source,
                                                                        const Address& wallet);

}  // namespace tessary::chain
