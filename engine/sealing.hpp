#pragma once
// Sealing an application message for its epoch, and naming this device's posts by their digest.
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "mls/group.hpp"
#include "store/records.hpp"

namespace tessary::engine {

// The largest sealed frame that content of this length can need: the content plus 256 bytes of
// MLS overhead, framed and sealed.
std::uint64_t sealed_message_bound(std::uint64_t content_length) noexcept;

// SHA-256 of a post's data; own_posts remembers this device's posts by it.
Bytes32 post_digest(BytesView data);

// The content as an MLS application message of the group's epoch, sealed under the conversation's
// wire key bound to its tag. Content too long for `room` is refused before any MLS call.
Result<Bytes, EngineError> encrypt_message(OperationContext& context, mls::Group& group,
                                           const store::ConvRec& conversation, BytesView content,
                                           std::uint64_t room);

// The fault of a message that could not be sealed again for a newer epoch and so was not sent.
EngineError reseal_refusal(const EngineError& cause);

}  // namespace tessary::engine
