#pragma once
// What the shell asks of a single conversation or of the key packages directly: accepting and
// declining a request, publishing key packages on demand, and taking a conversation out of use,
// either set aside (kept for reading) or deleted with everything it owns.
#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "store/library_storage.hpp"
#include "store/records.hpp"

namespace tessary::engine {

Status<EngineError> accept_request(Engine& engine, BytesView id);
Status<EngineError> decline_request(Engine& engine, BytesView id);
// The number of posts made.
Result<std::uint64_t, EngineError> publish_packages(Engine& engine);

// Stops all traffic of a conversation but keeps it and its posted messages for reading. A missing
// id changes nothing.
void retire_conversation(store::Records& records, BytesView id);
// Deletes the group when it still loads, then retires the conversation.
Status<EngineError> delete_retired_group(store::LibraryStorage& storage, store::Records& records, BytesView id);
// Removes the conversation, its group, its messages and every queued post of it.
Status<EngineError> delete_conversation(store::LibraryStorage& storage, store::Records& records, BytesView id);

EngineError set_aside_refusal();

// The current epoch tag and, when there is one, the previous epoch's tag.
std::vector<store::Bytes32> conversation_tags(const store::Records& records, BytesView id);

}  // namespace tessary::engine
