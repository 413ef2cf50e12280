#pragma once
// Every deciding ledger read asked of both read sources, read source one first, and merged by fixed
// rules: one source alone can neither show a post the other contradicts nor settle a disputed time.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "chain/ledger.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"

namespace tessary::engine {

inline constexpr std::uint64_t kTagPageSize = 500;
inline constexpr std::uint64_t kNoHorizon = UINT64_MAX;

struct TagListing {
  std::optional<store::Pos> cursor;     // read through here on both sources
  std::vector<chain::LedgerPost> posts; // position order
  std::uint64_t complete_through = UINT64_MAX;  // every post of either source up to this slot is here
  bool operator==(const TagListing&) const = default;
};

// None when a source has no time or the agreed time is negative.
Result<std::optional<std::uint64_t>, EngineError> block_time_of_slot(OperationContext& context, std::uint64_t slot);
Result<TagListing, EngineError> list_tag_posts(OperationContext& context, const chain::Address& tag,
                                               const std::optional<store::Pos>& cursor);
// Read source two is asked only when read source one does not serve the transaction below `horizon`.
Result<chain::FetchResult, EngineError> fetch_tag_transaction(OperationContext& context, const chain::Address& tag,
                                                              const chain::Signature& signature,
                                                              std::uint64_t horizon);
// Newest first, at most `limit`, none above `through`.
Result<std::vector<chain::TagSignature>, EngineError> inbox_transactions(OperationContext& context,
                                                                         const chain::Address& tag,
                                                                         std::uint64_t limit, std::uint64_t through);

}  // namespace tessary::engine
