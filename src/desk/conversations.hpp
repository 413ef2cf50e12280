#pragma once
// Pieces of the conversation views that the commands share and tests drive directly.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "engine/rows.hpp"
#include "src/desk/views.hpp"

namespace tessary::desk {

struct DeskState;

// `undelivered`: the conversation's invitation never reached the peer.
MessageView message_view(DeskState& state, const engine::MessageRow& row, std::uint64_t finalized, bool undelivered);
// Whether the open profile's conversation with this id is marked undelivered.
bool conversation_undelivered(const DeskState& state, BytesView id);
// The id bytes of the open profile's conversation the page names (trimmed, either case).
Result<Bytes, std::string> lookup_conversation(DeskState& state, std::string_view text);

// One conversation id in lower-case hexadecimal a line; "\r\n" reads as "\n".
std::vector<std::string> parse_notice_list(std::string_view text);
// Whether `id` is a line of a parsed notice list.
inline bool listed(const std::vector<std::string>& lines, std::string_view id) {
  return std::ranges::find(lines, id) != lines.end();
}
Result<std::vector<std::string>, std::string> read_notice_list(const DeskState& state, std::string_view name);
Status<std::string> write_notice_list(const DeskState& state, std::string_view name,
                                      const std::vector<std::string>& entries);

// The newest outgoing message with this text, no ledger position yet and an id above `above`.
const engine::MessageRow* find_queued_message(const std::vector<engine::MessageRow>& rows, std::string_view text,
                                              std::uint64_t above);

}  // namespace tessary::desk
