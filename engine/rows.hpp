#pragma once
// The rows the shell lists: one per conversation, and the messages of one conversation in display
// order. Rows are copies; changing them changes nothing in the engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "engine/error.hpp"
#include "store/records.hpp"

namespace tessary::engine {

class Engine;

struct ConversationRow {
  Bytes id;
  std::optional<Bytes> renewed_by;
  store::Bytes32 peer{};
  std::uint64_t epoch = 0;
  store::Bytes32 tag{};
  std::uint64_t messages = 0;
  store::ConvState state = store::ConvState::Request;
  bool peer_verified = false;
  bool inviting = false;
  bool stuck = false;
  bool retired = false;
  bool closed_by_peer = false;
  bool renewal_declined = false;
  bool answered = true;
  bool undelivered = false;
  bool operator==(const ConversationRow&) const = default;
};

struct MessageRow {
  std::optional<store::Pos> pos;
  std::string text;
  std::uint64_t id = 0;
  store::Bytes32 sender{};
  std::uint32_t closed = 0;
  bool outgoing = false;
  bool not_sent = false;
  bool verified = false;
  bool closure = false;
  bool closed_here = false;
  bool not_read = false;
  bool operator==(const MessageRow&) const = default;
};

// An Unresolved candidate waiting this long (in slots, last minus first of at least three tries)
// marks the conversation as stuck.
inline constexpr std::uint64_t kStuckSpan = 749;

// The last stored conversation first.
std::vector<ConversationRow> conversation_rows(const Engine& engine);
std::vector<ConversationRow> conversation_rows(const store::Records& records);
// The conversation's messages in display order, or NotFound("conversation").
Result<std::vector<MessageRow>, EngineError> conversation_messages(const Engine& engine, BytesView conversation);
Result<std::vector<MessageRow>, EngineError> conversation_messages(const store::Records& records,
                                                                   BytesView conversation);
MessageRow message_row(const store::MsgRec& message);
ConversationRow conversation_row(const store::ConvRec& conversation, std::uint64_t messages);

// Landed messages in ledger order, then unlanded ones by id.
bool message_order(const store::MsgRec& a, const store::MsgRec& b);
bool conversation_stuck(const store::ConvRec& conversation);
// What the epoch reader reports, once per sync, for a stuck conversation.
EngineError stuck_refusal();

std::string hex_encode(BytesView bytes);
// Exact match on the lower-case form: upper-case digits find nothing.
std::optional<Bytes> find_conversation(const std::vector<ConversationRow>& rows, std::string_view text);

}  // namespace tessary::engine
