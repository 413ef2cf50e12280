#pragma once
// Entering the next epoch once a winner is decided: the previous window is read to its end, the
// winner merged, the new keys derived, and what was prepared for the old epoch put right.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"
#include "engine/epochs.hpp"
#include "engine/error.hpp"
#include "mls/group.hpp"
#include "store/records.hpp"

namespace tessary::engine {

// What the epoch pass hands over about its decided winner.
struct DecidedWinner {
  store::CandRec candidate;
  std::uint64_t effective_slot = 0;
  Bytes32 committer{};
  std::vector<std::uint32_t> removed;
};

// The tail of read_epoch: Advanced, or Undecided while the previous window is not read to its end.
// A winner that removes this device closes the conversation instead (Quiet).
Result<EpochStep, EngineError> enter_next_epoch(Engine& engine, OperationContext& ctx, mls::Group& group,
                                                store::ConvRec& conversation, const DecidedWinner& winner,
                                                std::uint64_t current, std::uint64_t now, SyncSummary& summary);

// The index of the next own message after `from` whose post landed after the window in which the
// peer reads its epoch had closed. With `whole_old_epoch`, every posted own message of the old epoch
// counts: the peer never read that epoch at all.
std::optional<std::size_t> next_late_outgoing(const std::vector<store::MsgRec>& messages, BytesView conversation_id,
                                              std::uint64_t old_number, std::uint64_t close,
                                              std::optional<std::uint64_t> previous_close, std::size_t from,
                                              bool whole_old_epoch = false);

void drop_old_own_posts(std::vector<std::pair<std::uint64_t, Bytes32>>& own_posts, std::uint64_t epoch);

// A commit of this device made for an older epoch and still waiting is never posted, nor the rest of
// its batch.
void drop_stale_commit_posts(std::vector<store::OutboxRec>& outbox, BytesView conversation_id,
                             std::uint64_t new_number, const Bytes32& new_tag);

}  // namespace tessary::engine
