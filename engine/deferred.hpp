#pragma once
// Commits and invitations too large for one post travel as a blob: a batch of outbox entries, one
// per chunk, then the pointer's post (a reference at the epoch tag, or a knock at each invitee's
// inbox). Their bytes are made only when they reach the outbox head, because each chunk links the
// signature of the post before it and the pointer names the last chunk's.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/pointer.hpp"
#include "engine/blobs.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "mls/group.hpp"
#include "store/records.hpp"

namespace tessary::engine {

// Queues a commit of `conversation`'s current epoch: one sealed post when it fits `room`, else a
// blob batch. May add to the conversation's own posts. On failure the outbox is unchanged.
Status<EngineError> queue_commit_post(OperationContext& context, std::vector<store::OutboxRec>& outbox,
                                      store::ConvRec& conversation, BytesView payload, std::uint64_t room);

// Queues the invitation of `group`'s conversation as a blob with a knock per invitee. On failure
// the outbox is unchanged.
Status<EngineError> queue_invitation_blob(OperationContext& context, std::vector<store::OutboxRec>& outbox,
                                          const mls::Group& group, const store::InviteRec& invitation,
                                          std::uint64_t start_slot, std::uint64_t room);

// One chunk entry per piece, index 0 first.
void queue_chunk_entries(std::vector<store::OutboxRec>& outbox, const store::OutboxPurpose& purpose,
                         const std::optional<Bytes>& conversation, const core::Pointer& pointer,
                         const std::vector<Bytes>& pieces);

// Fills the data of the outbox head when it is a deferred entry not yet built.
Status<EngineError> build_deferred_data(OperationContext& context, Engine& engine);

}  // namespace tessary::engine
