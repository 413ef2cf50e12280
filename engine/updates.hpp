#pragma once
// Renewing this device's key material in a conversation, and the closure notices by which a new
// conversation closes the older ones it replaces.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "store/library_storage.hpp"
#include "store/records.hpp"

namespace tessary::engine {

inline constexpr std::uint32_t kUpdateAfterMessages = 50;
inline constexpr std::uint64_t kUpdateAfterSeconds = 86400;
inline constexpr std::uint32_t kClosureRequeueLimit = 3;

Result<bool, EngineError> key_update_due(Engine& engine, BytesView conversation_id);
// The self-update becomes the group's pending commit and a commit post in the outbox.
Status<EngineError> commit_key_update(Engine& engine, BytesView conversation_id);

struct ClosureSettle {
  bool closed_here = false;
  bool changed = false;
  bool operator==(const ClosureSettle&) const = default;
};

// A received closure list, from a verified message of the conversation.
struct ClosureNotice {
  std::vector<std::pair<Bytes, std::uint64_t>> entries;
  store::Pos pos;
  std::uint64_t epoch = 0;
  Bytes32 closer{};
};

// Fails only when deleting a closed request fails with Store.
Result<ClosureSettle, EngineError> settle_closures(Engine& engine, BytesView conversation_id);

// Held by one sync_conversation call: once a re-queue has failed it is not tried again in that call.
struct RequeueGate {
  bool failed = false;
};

// Queues the conversation's closure message again when it was not sent, up to three times. Only a
// Store failure is returned; any other becomes a fault of the conversation, with the records as
// they were before the attempt.
Status<EngineError> requeue_closure(Engine& engine, BytesView conversation_id, SyncSummary& summary,
                                    RequeueGate& gate);

// The one other member's device key, when the group holds exactly one other member, of the peer's
// wallet, whose signature key is its device key.
std::optional<Bytes32> find_peer_device(store::LibraryStorage& storage, const store::ConvRec& conversation);

std::vector<ClosureNotice> collect_closure_notices(const std::vector<store::MsgRec>& messages,
                                                   BytesView conversation_id, const Bytes32& peer);
std::optional<std::uint64_t> last_heard_epoch(const std::vector<store::MsgRec>& messages,
                                              const store::ConvRec& conversation, const Bytes32& peer);

}  // namespace tessary::engine
