/*
 * Queues an outgoing text and runs the outbox so the send can report its own fate. queue_message
 * encrypts against the conversation's current epoch, records the digest among the conversation's
 * own posts, and adds both the message and its outbox entry. send_text saves that, runs
 * confirm_own_posts with a watch on the new id, and then separates this message's outcome from
 * faults other entries raised. The message id counter moves only when queuing succeeds.
 */
#include "engine/sending.hpp"

#include <limits>

#include <fmt/format.h>

#include "engine/content.hpp"
#include "engine/lookup.hpp"
#include "engine/outbox.hpp"
#include "engine/requests.hpp"
#include "engine/sealing.hpp"

namespace tessary::engine {

namespace {

bool still_queued(const store::Records& records, std::uint64_t id) {
  for (const auto& e : records.outbox) {
    const auto* m = std::get_if<store::OutboxPurpose::Message>(&e.purpose.value);
    if (m != nullptr && m->id == id) return true;
  }
  return false;
}

// The send's own outcome among everything the outbox run reported. Other entries' faults stay in
// their effects (not sent, undelivered, needs update) and do not fail this send: the message is
// saved and goes out with a later run.
Status<EngineError> own_outcome(const store::Records& records, std::uint64_t id, const FaultList& faults,
                                const OutboxWatch& watch) {
  // A fault that gave this entry up fails the send; a stop fault fails it only while the entry is
  // still queued, so a message posted before the run stopped counts as sent.
  if (watch.own_fault) return unexpected(faults[*watch.own_fault].error);
  if (still_queued(records, id) && watch.stop_fault) return unexpected(faults[*watch.stop_fault].error);
  return {};
}

}  // namespace

Result<std::uint64_t, EngineError> queue_message(Engine& engine, BytesView conversation_id, BytesView content,
                                                 std::string_view text, std::optional<ClosureList> closes) {
  auto& records = engine.records();
  const std::uint64_t previous_id = records.next_id;
  // The new id is next_id plus one, held at the maximum rather than wrapping.
  const std::uint64_t id = previous_id == std::numeric_limits<std::uint64_t>::max() ? previous_id : previous_id + 1;
  // A refused message leaves the counter as it was.
  auto queued = [&]() -> Status<EngineError> {
    auto context = make_context(engine);
    if (!context) return unexpected(context.error());
    auto* conv = find_conversation(records, conversation_id);
    // Checks run before any group is loaded: a request, a retired conversation and an undelivered
    // invitation each refuse.
    if (conv == nullptr) return unexpected(EngineError::not_found("conversation"));
    if (conv->state == store::ConvState::Request) return unexpected(EngineError::refused("accept the request first"));
    if (conv->retired) return unexpected(set_aside_refusal());
    // The other person never received the invitation, so whatever is written there is read by no one.
    if (conv->undelivered) {
      return unexpected(EngineError::refused(
          "this conversation's invitation never reached the other person, so nothing can be sent in it"));
    }
    auto group = load_group(engine.storage(), conv->id);
    if (!group) return unexpected(group.error());
    auto data = encrypt_message(*context, *group, *conv, content, context->post_room);
    if (!data) return unexpected(data.error());
    const Bytes32 digest = post_digest(*data);
    // The digest is recorded with the epoch number so that this device's own post can be told
    // apart later.
    conv->own_posts.emplace_back(conv->epoch.number, digest);
    if (conv->sent_since_update != std::numeric_limits<std::uint32_t>::max()) ++conv->sent_since_update;

    store::MsgRec message;
    message.id = id;
    message.conv = conv->id;
    message.outgoing = true;
    message.sender = records.wallet;
    message.text = std::string(text);
    message.epoch = conv->epoch.number;
    message.verified = true;
    message.closes = std::move(closes);
    message.digest = digest;
    store::OutboxRec entry;
    // A message entry names only the message id and the current epoch's tag, not the conversation.
    entry.purpose.value = store::OutboxPurpose::Message{id};
    entry.tag = conv->epoch.tag;
    entry.data = std::move(*data);
    records.messages.push_back(std::move(message));
    records.outbox.push_back(std::move(entry));
    return {};
  }();
  if (!queued) return unexpected(queued.error());
  records.next_id = id;
  return id;
}

Result<std::uint64_t, EngineError> confirm_posts_or_fail(Engine& engine) {
  FaultList faults;
  auto posted = confirm_own_posts(engine, faults);
  if (!posted) return posted;
  // Any fault from any entry fails the call with the first fault, and the count of posts made is
  // then not returned.
  if (!faults.empty()) return unexpected(std::move(faults.front().error));
  return posted;
}

Result<MessageRow, EngineError> send_text(Engine& engine, BytesView conversation_id, std::string_view text) {
  if (text.size() > kMaxTextBytes) {
    return unexpected(EngineError::refused(fmt::format("a message is at most {} bytes in this build", kMaxTextBytes)));
  }
  reset_give_up_marks(engine);
  std::uint64_t id = 0;
  return with_state(engine, [&]() -> Result<MessageRow, EngineError> {
    auto queued = queue_message(engine, conversation_id, encode_text_content(text), text, std::nullopt);
    if (!queued) return unexpected(queued.error());
    id = *queued;
    if (auto saved = save_state(engine); !saved) return unexpected(saved.error());

    // This is called again right before the outbox run, as well as before the state is entered.
    reset_give_up_marks(engine);
    FaultList faults;
    OutboxWatch watch;
    watch.message_id = id;
    auto posted = confirm_own_posts(engine, faults, &watch);
    if (!posted) return unexpected(posted.error());
    if (auto own = own_outcome(engine.records(), id, faults, watch); !own) return unexpected(own.error());

    // The row is read back after the run rather than built from the queued record, so it shows the
    // message as the run left it.
    const auto* message = find_message(engine.records(), id);
    if (message == nullptr) return unexpected(EngineError::not_found("message"));
    return message_row(*message);
  });
}

}  // namespace tessary::engine
