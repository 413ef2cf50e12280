/*
 * Builds the shell's read-only views: a row per conversation, newest stored first, with its
 * message count and a stuck flag, and a conversation's messages sorted for display. Rows are
 * assembled field by field from the stored records, and a conversation can be found again from the
 * hex form of its id.
 */
#include "engine/rows.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "engine/engine.hpp"

namespace tessary::engine {

namespace {
bool same(BytesView a, BytesView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
}  // namespace

std::string hex_encode(BytesView bytes) { return to_hex(bytes); }

bool conversation_stuck(const store::ConvRec& conversation) {
  for (const auto& c : conversation.candidates) {
    const auto* u = std::get_if<store::CandStatus::Unresolved>(&c.status.value);
    // A candidate counts only when it is Unresolved with at least three unknown slots; the span
    // runs from the first to the last. Example: {100, 400, 900} spans 800 > 749 and is stuck,
    // while {100, 500, 849} spans exactly 749 and is not.
    if (!u || u->unknown.size() < 3) continue;
    const auto first = u->unknown.front();
    const auto last = u->unknown.back();
    // The last > first test keeps the unsigned subtraction from wrapping when the last slot is not
    // later.
    if (last > first && last - first > kStuckSpan) return true;
  }
  return false;
}

EngineError stuck_refusal() {
  return EngineError::refused("stuck: the other side's key update cannot be read; start a new conversation");
}

MessageRow message_row(const store::MsgRec& m) {
  // Positional initialization follows MessageRow's field order, so adding or reordering a field
  // there must be matched here.
  return {m.pos,    m.text,     m.id,       m.sender,         m.closed,      m.outgoing,
          m.not_sent, m.verified, m.closes.has_value(), m.closed_here, m.not_read};
}

ConversationRow conversation_row(const store::ConvRec& c, std::uint64_t messages) {
  ConversationRow row;
  row.id = c.id;
  if (c.renewed_by) row.renewed_by = c.renewed_by->first;
  row.peer = c.peer;
  row.epoch = c.epoch.number;
  row.tag = c.epoch.tag;
  row.messages = messages;
  row.state = c.state;
  row.peer_verified = c.peer_verified;
  row.inviting = c.pending_invite.has_value();
  row.stuck = conversation_stuck(c);
  row.retired = c.retired;
  row.closed_by_peer = c.closed_by_peer;
  // A declined mark is shown only while the renewal link itself is still set.
  row.renewal_declined = c.renewed_by.has_value() && c.renewal_declined;
  row.answered = c.answered;
  row.undelivered = c.undelivered;
  return row;
}

std::vector<ConversationRow> conversation_rows(const store::Records& records) {
  std::vector<ConversationRow> rows;
  rows.reserve(records.conversations.size());
  for (auto it = records.conversations.rbegin(); it != records.conversations.rend(); ++it) {
    // Each conversation scans every message to count its own.
    const auto n = std::count_if(records.messages.begin(), records.messages.end(),
                                 [&](const store::MsgRec& m) { return same(m.conv, it->id); });
    rows.push_back(conversation_row(*it, static_cast<std::uint64_t>(n)));
  }
  return rows;
}

std::vector<ConversationRow> conversation_rows(const Engine& engine) { return conversation_rows(engine.records()); }

bool message_order(const store::MsgRec& a, const store::MsgRec& b) {
  // A landed message at any position precedes an unlanded one with a smaller id; two equal
  // positions fall back to id.
  if (a.pos.has_value() != b.pos.has_value()) return a.pos.has_value();
  if (a.pos && *a.pos != *b.pos) return *a.pos < *b.pos;
  return a.id < b.id;
}

Result<std::vector<MessageRow>, EngineError> conversation_messages(const store::Records& records,
                                                                   BytesView conversation) {
  const bool known = std::any_of(records.conversations.begin(), records.conversations.end(),
                                 [&](const store::ConvRec& c) { return same(c.id, conversation); });
  // An unknown conversation is an error, while a known one without messages gives an empty list.
  if (!known) return unexpected(EngineError::not_found("conversation"));
  // Sort references and copy only the rows returned.
  std::vector<const store::MsgRec*> picked;
  for (const auto& m : records.messages) {
    if (same(m.conv, conversation)) picked.push_back(&m);
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const store::MsgRec* a, const store::MsgRec* b) { return message_order(*a, *b); });
  std::vector<MessageRow> rows;
  rows.reserve(picked.size());
  for (const auto* m : picked) rows.push_back(message_row(*m));
  return rows;
}

Result<std::vector<MessageRow>, EngineError> conversation_messages(const Engine& engine, BytesView conversation) {
  return conversation_messages(engine.records(), conversation);
}

std::optional<Bytes> find_conversation(const std::vector<ConversationRow>& rows, std::string_view text) {
  for (const auto& row : rows) {
    if (hex_encode(row.id) == text) return row.id;
  }
  return std::nullopt;
}

}  // namespace tessary::engine
