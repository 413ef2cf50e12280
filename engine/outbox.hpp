#pragma once
// The one road by which this device's posts reach the ledger. The outbox is posted strictly from its
// head; a blob's pointer waits until both read sources serve every chunk, a message whose
// conversation moved on is sealed again for the current epoch, and an entry that can never be posted
// is given up with its conversation marked. What cannot be settled is reported as a fault.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "store/records.hpp"

namespace tessary::engine {

// Slots after the last chunk within which both read sources must serve a blob.
inline constexpr std::uint64_t kGiveUpWindow = 750;

// What one call did to one watched message's entry, for a caller that must tell its own entry's
// fate from the others'.
struct OutboxWatch {
  std::uint64_t message_id = 0;
  std::optional<std::size_t> own_fault;   // index in the fault list of the fault that gave it up
  std::optional<std::size_t> stop_fault;  // index of the fault that stopped posting, if it stopped
};

// Posts the outbox from its head, saving after every change. Returns the number of posts made.
Result<std::uint64_t, EngineError> confirm_own_posts(Engine& engine, FaultList& faults, OutboxWatch* watch = nullptr);

// Gives up `entry`, the outbox head or one of its batch: its messages become not sent, it (or its
// whole batch) leaves the outbox, and its conversation is marked. Returns the conversation concerned.
Result<std::optional<Bytes>, EngineError> give_up_outbox_entry(Engine& engine, const store::OutboxRec& entry);

// The epoch a commit entry belongs to, when it can be told.
std::optional<std::uint64_t> commit_entry_epoch(const std::vector<store::OutboxRec>& outbox,
                                                const std::vector<store::ConvRec>& conversations,
                                                const store::OutboxRec& entry);
std::vector<std::uint64_t> batch_message_ids(const std::vector<store::OutboxRec>& outbox, const Bytes32& batch);
void remove_batch(std::vector<store::OutboxRec>& outbox, const Bytes32& batch);

}  // namespace tessary::engine
