#pragma once
// Sending a text: checked, encoded, sealed for the conversation's current epoch, queued, posted
// through the outbox and confirmed, and returned as its row.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "engine/rows.hpp"

namespace tessary::engine {

inline constexpr std::size_t kMaxTextBytes = 2048;

using ClosureList = std::vector<std::pair<Bytes, std::uint64_t>>;

Result<MessageRow, EngineError> send_text(Engine& engine, BytesView conversation_id, std::string_view text);

// Adds the outgoing message and its sealed post to the records; posts nothing. Returns its id.
Result<std::uint64_t, EngineError> queue_message(Engine& engine, BytesView conversation_id, BytesView content,
                                                 std::string_view text, std::optional<ClosureList> closes);

// Posts the outbox; its first fault is the failure. Returns the number of posts made.
Result<std::uint64_t, EngineError> confirm_posts_or_fail(Engine& engine);

}  // namespace tessary::engine
