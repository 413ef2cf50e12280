// Conversation and message views, the notice lists, dismissing a notice, and status.
#include <fmt/format.h>

#include "base/hex.hpp"
#include "core/base58.hpp"
#include "engine/lookup.hpp"
#include "engine/rows.hpp"
#include "src/desk/conversations.hpp"
#include "src/desk/desk_state.hpp"
#include "src/desk/plain_files.hpp"
#include "src/desk/text.hpp"

namespace tessary::desk {
namespace {

// Error text for lookup_conversation when the id is well formed but no conversation of the open
// profile has it.
constexpr std::string_view kNotInProfile = "that conversation is not in this profile";

// Answers a slot's block time from state.block_times first and asks time_ledger only on a miss;
// gives nullopt when there is no time ledger, when the read fails, or when it yields no time.
std::optional<std::int64_t> block_time(DeskState& state, std::uint64_t slot) {
  if (const auto known = state.block_times.find(slot); known != state.block_times.end()) return known->second;
  if (!state.time_ledger) return std::nullopt;
  // A failed read is asked again next time; only a learned time is kept.
  const auto time = state.time_ledger->get_block_time(slot);
  // Both a failed read and an empty answer skip the cache, so the same slot is asked again on the
  // next call.
  if (!time || !*time) return std::nullopt;
  state.block_times.emplace(slot, **time);
  return **time;
}

// Copies the stored row into the page's view. `unsent` and `started_here` come from the caller's
// notice lists. `last` is null for a conversation with no messages, which leaves v.last at its
// default.
ConversationView conversation_view(DeskState& state, const engine::ConversationRow& row,
                                   const engine::MessageRow* last, std::uint64_t finalized, bool unsent,
                                   bool started_here) {
  ConversationView v;
  v.id = to_hex(row.id);
  v.peer = core::base58_encode(row.peer);
  // Every state other than Request reads as "active".
  v.state = row.state == store::ConvState::Request ? "request" : "active";
  v.peer_verified = row.peer_verified;
  v.epoch = row.epoch;
  v.messages = row.messages;
  v.inviting = row.inviting;
  v.stuck = row.stuck;
  v.unsent = unsent;
  v.retired = row.retired;
  v.started_here = started_here;
  v.closed_by_peer = row.closed_by_peer;
  if (row.renewed_by) v.renewed_by = to_hex(*row.renewed_by);
  // A declined renewal is only reported when there is a renewal id to go with it.
  v.renewal_declined = row.renewed_by.has_value() && row.renewal_declined;
  v.answered = row.answered;
  // The last message is judged with the conversation's own undelivered flag, so it shows the same
  // state as in desk_messages.
  if (last != nullptr) v.last = message_view(state, *last, finalized, row.undelivered);
  v.undelivered = row.undelivered;
  return v;
}

// What the page sends is trimmed and read in either case.
std::string normalise_id(std::string_view text) {
  // Only ASCII letters are lowered, so "AB12" becomes "ab12" and other bytes pass unchanged.
  std::string id(trim_space(text));
  for (auto& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

}  // namespace

// The first matching branch sets the state. Incoming messages are always "received". An outgoing
// one in an undelivered conversation is "unsent" whatever else holds. With a ledger position,
// not_read wins; otherwise slot 120 with finalized 118 gives "sent", and with finalized 120 gives
// "finalized".
MessageView message_view(DeskState& state, const engine::MessageRow& row, std::uint64_t finalized,
                         bool undelivered) {
  MessageView v;
  v.id = row.id;
  v.outgoing = row.outgoing;
  v.sender = core::base58_encode(row.sender);
  v.text = row.text;
  if (!row.outgoing) v.state = "received";
  // The peer never joined, so even a landed post of this device was read by no one.
  else if (undelivered) v.state = "unsent";
  else if (row.pos && row.not_read) v.state = "not_read";
  else if (row.pos) v.state = row.pos->slot <= finalized ? "finalized" : "sent";
  else if (row.not_sent) v.state = "unsent";
  else if (state.profile_engine && state.profile_engine->outbox_len() > 0) v.state = "queued";
  else v.state = "unsent";
  v.closure = row.closure;
  v.closed = row.closed;
  v.closed_here = row.closed_here;
  v.verified = row.verified;
  if (row.pos) {
    v.slot = row.pos->slot;
    // Only messages with a position get a slot and time; the time may still be absent.
    v.time = block_time(state, row.pos->slot);
  }
  return v;
}

// False both without a profile and for an id with no record.
bool conversation_undelivered(const DeskState& state, BytesView id) {
  if (!state.profile_engine) return false;
  // The record's flag alone: a whole row would count every message of the profile for it.
  const auto* conversation = engine::find_conversation(state.profile_engine->records(), id);
  return conversation != nullptr && conversation->undelivered;
}

// Scans every conversation of the profile and compares each id's hex text with the normalised
// input; answers the stored id bytes, not the text.
Result<Bytes, std::string> lookup_conversation(DeskState& state, std::string_view text) {
  const std::string id = normalise_id(text);
  if (!state.profile_engine) return unexpected(std::string(kNoProfile));
  for (const auto& row : engine::conversation_rows(*state.profile_engine))
    if (to_hex(row.id) == id) return row.id;
  return unexpected(std::string(kNotInProfile));
}

// Splits on '\n' and drops one '\r' before it. A final '\n' adds no empty entry, because the loop
// ends when the text is empty, but a blank line inside the text becomes "". Example: "ab\r\ncd\n"
// gives ["ab", "cd"].
std::vector<std::string> parse_notice_list(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A missing file reads as an empty list, so a profile that never saved this list has nothing
// listed. Any other read failure is worded with the file name.
Result<std::vector<std::string>, std::string> read_notice_list(const DeskState& state, std::string_view name) {
  if (const auto* error = state.config_error()) return unexpected(*error);
  const auto text = read_plain_file(state.launch_config()->profile_dir / name, /*utf8=*/true);
  if (!text) {
    if (text.error() == IoKind::NotFound) return std::vector<std::string>();
    return unexpected(fmt::format("reading {}: {}", name, io_kind_description(text.error())));
  }
  return parse_notice_list(*text);
}

// Writes each entry followed by '\n', the form parse_notice_list reads back. An empty list writes
// an empty file.
Status<std::string> write_notice_list(const DeskState& state, std::string_view name,
                                      const std::vector<std::string>& entries) {
  if (const auto* error = state.config_error()) return unexpected(*error);
  std::string content;
  for (const auto& e : entries) content.append(e).push_back('\n');
  if (auto w = write_plain_file(state.launch_config()->profile_dir, name, content); !w)
    return unexpected(fmt::format("saving {}: {}", name, io_kind_description(w.error())));
  return {};
}

// Walks from the back, so the latest matching row in `rows` wins. Ids equal to `above` are skipped
// too: with above 7, only ids from 8 count.
const engine::MessageRow* find_queued_message(const std::vector<engine::MessageRow>& rows, std::string_view text,
                                              std::uint64_t above) {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (it->outgoing && !it->pos && it->text == text && it->id > above) return &*it;
  return nullptr;
}

Result<std::vector<ConversationView>, std::string> desk_conversations(DeskState& state) {
  // The finalized slot can come from its cache even with no profile open, so the profile is
  // checked again below before it is used.
  const auto finalized = finalized_slot(state);
  if (!finalized) return unexpected(finalized.error());
  const auto unsent = read_notice_list(state, kUnsentList);
  if (!unsent) return unexpected(unsent.error());
  const auto started = read_notice_list(state, kStartedHereList);
  if (!started) return unexpected(started.error());
  if (!state.profile_engine) return unexpected(std::string(kNoProfile));

  std::vector<ConversationView> views;
  // Any failure to load one conversation's messages fails the whole list. Each conversation loads
  // all its messages only to take the last one.
  for (const auto& row : engine::conversation_rows(*state.profile_engine)) {
    const auto messages = engine::conversation_messages(*state.profile_engine, row.id);
    if (!messages) return unexpected(engine::to_string(messages.error()));
    const std::string id = to_hex(row.id);
    views.push_back(conversation_view(state, row, messages->empty() ? nullptr : &messages->back(), *finalized,
                                      listed(*unsent, id), listed(*started, id)));
  }
  return views;
}

Result<std::vector<MessageView>, std::string> desk_messages(DeskState& state, const std::string& id_text) {
  // Lookup fails when no profile is open, so the profile engine is known to exist by the time it
  // is used below.
  const auto id = lookup_conversation(state, id_text);
  if (!id) return unexpected(id.error());
  const auto finalized = finalized_slot(state);
  if (!finalized) return unexpected(finalized.error());
  const auto rows = engine::conversation_messages(*state.profile_engine, *id);
  if (!rows) return unexpected(engine::to_string(rows.error()));
  // Read once and applied to every message of the conversation.
  const bool undelivered = conversation_undelivered(state, *id);
  std::vector<MessageView> views;
  views.reserve(rows->size());
  for (const auto& row : *rows) views.push_back(message_view(state, row, *finalized, undelivered));
  return views;
}

Status<std::string> desk_dismiss_unsent(DeskState& state, const std::string& id_text) {
  const auto id = lookup_conversation(state, id_text);
  if (!id) return unexpected(id.error());
  const std::string hex = to_hex(*id);
  auto lines = read_notice_list(state, kUnsentList);
  if (!lines) return unexpected(lines.error());
  // Removes every line equal to the id, duplicates included. An id that is not listed still
  // rewrites the file, unchanged.
  std::erase(*lines, hex);
  return write_notice_list(state, kUnsentList, *lines);
}

Result<StatusView, std::string> desk_status(DeskState& state) {
  const auto finalized = finalized_slot(state);
  if (!finalized) return unexpected(finalized.error());
  if (!state.profile_engine) return unexpected(std::string(kNoProfile));
  const auto* config = state.launch_config();
  // 10 for an RPC ledger spec and 3 otherwise, including when the config failed to load.
  const std::uint32_t poll = config != nullptr && config->ledger_spec.is_rpc() ? 10 : 3;
  return StatusView{state.profile_engine->outbox_len(), *finalized, poll};
}

}  // namespace tessary::desk
