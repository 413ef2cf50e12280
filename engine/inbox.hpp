#pragma once
// The inbox reader: knocks at this wallet's inbox tag, the invitations behind them, and the lists
// of knocks that still wait, so nothing is lost between syncs and nothing is read twice.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "chain/ledger.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "store/records.hpp"

namespace tessary::engine {

// A cursor set here stands for the whole transaction at its slot and signature.
inline constexpr std::uint16_t kWholeTransaction = 0xFFFF;
inline constexpr std::uint64_t kPendingSpacing = 150;
inline constexpr std::size_t kRetryKept = 1000;
inline constexpr std::size_t kPendingKept = 32;

Status<EngineError> read_inbox(Engine& engine, SyncSummary& summary);

// The listed entries after the cursor, in their given order.
std::vector<chain::TagSignature> listings_after_cursor(const std::vector<chain::TagSignature>& entries,
                                                       const std::optional<store::Pos>& cursor);

// A listed transaction that neither source serves: Ledger Unavailable.
EngineError not_served_yet();
Result<std::vector<chain::LedgerPost>, EngineError> fetch_listed_transaction(OperationContext& context,
                                                                             const store::Bytes32& tag,
                                                                             const store::Pos& pos);

std::vector<Bytes> oldest_request_ids(const std::vector<store::ConvRec>& conversations, std::size_t n);
void forget_reported_requests(SyncSummary& summary, const std::vector<Bytes>& ids);

// Whether a fetch that failed with `error` failed on the transaction's own bytes at both read
// sources, so asking again cannot help. Anyone may post at a public tag: such a transaction is
// passed over instead of blocking the tag. Asks both sources again only when `error` is of that kind.
bool condemned_transaction(OperationContext& context, const store::Bytes32& tag, const chain::Signature& signature,
                           const EngineError& error);

}  // namespace tessary::engine
