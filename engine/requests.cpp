/*
 * Changes one conversation's standing in the records: accepting or declining a request, retiring a
 * conversation so it carries no traffic but keeps its posted messages, deleting it with its group,
 * messages and queued posts, and publishing key packages. Queued message entries carry no
 * conversation, so both retire and delete find them through the ids of the conversation's own
 * messages. The shell-facing calls start with reset_give_up_marks and do their work inside
 * with_state.
 */
#include "engine/requests.hpp"

#include <algorithm>
#include <unordered_set>

#include "engine/key_packages.hpp"
#include "engine/lookup.hpp"
#include "engine/sending.hpp"

namespace tessary::engine {

namespace {

// Outgoing messages carry ids from 1; a received one has 0 and never owns a queued post.
bool message_entry_of(const store::OutboxRec& entry, const std::vector<std::uint64_t>& ids) {
  const auto* m = std::get_if<store::OutboxPurpose::Message>(&entry.purpose.value);
  return m != nullptr && std::ranges::find(ids, m->id) != ids.end();
}

// Besides activating the conversation, any other conversation that named it as its renewal forgets
// that link and its declined mark.
void set_state_active(store::Records& records, BytesView id) {
  if (auto* c = find_conversation(records, id)) c->state = store::ConvState::Active;
  for (auto& other : records.conversations) {
    if (other.renewed_by && same_id(other.renewed_by->first, id)) {
      other.renewed_by.reset();
      other.renewal_declined = false;
    }
  }
}

}  // namespace

std::vector<store::Bytes32> conversation_tags(const store::Records& records, BytesView id) {
  const auto* c = find_conversation(records, id);
  if (c == nullptr) return {};
  std::vector<store::Bytes32> tags{c->epoch.tag};
  if (c->previous) tags.push_back(c->previous->tag);
  return tags;
}

EngineError set_aside_refusal() {
  return EngineError::refused("this conversation was set aside for a new one with the same peer; send there");
}

void retire_conversation(store::Records& records, BytesView id) {
  if (auto* c = find_conversation(records, id)) {
    c->retired = true;
    c->renewed_by.reset();
    c->renewal_declined = false;
    c->needs_update = false;
    c->pending_invite.reset();
    // The epoch's wire key is reset to a default value and the previous epoch and candidates are
    // dropped, while the epoch number and tag stay.
    c->epoch.wire = store::Bytes32{};
    c->previous.reset();
    c->candidates.clear();
  }
  std::vector<std::uint64_t> unsent;
  for (auto& m : records.messages) {
    // Only messages that have not landed (no position) become not sent; landed ones stay for
    // reading.
    if (same_id(m.conv, id) && !m.pos) {
      m.not_sent = true;
      unsent.push_back(m.id);
    }
  }
  std::erase_if(records.outbox, [&](const store::OutboxRec& e) {
    if (std::holds_alternative<store::OutboxPurpose::Message>(e.purpose.value)) return message_entry_of(e, unsent);
    // Message entries are matched by the unsent ids, and every other entry by its own conversation
    // field.
    return e.conv && same_id(*e.conv, id);
  });
}

Status<EngineError> delete_retired_group(store::LibraryStorage& storage, store::Records& records, BytesView id) {
  // A group that no longer loads has nothing left to delete; the conversation is set aside anyway.
  if (load_group(storage, id)) mls::Group::erase(storage, id);
  retire_conversation(records, id);
  return {};
}

Status<EngineError> delete_conversation(store::LibraryStorage& storage, store::Records& records, BytesView id) {
  // Tags are read before the conversation record is erased below, since conversation_tags finds
  // nothing afterwards.
  const auto tags = conversation_tags(records, id);
  // A group that fails to load stops the delete before any record changes, unlike
  // delete_retired_group.
  if (auto group = load_group(storage, id); !group) return unexpected(group.error());
  mls::Group::erase(storage, id);

  std::erase_if(records.conversations, [&](const store::ConvRec& c) { return same_id(c.id, id); });
  // Message entries name no conversation, so the messages' own ids find those queued in an older
  // epoch, whose tag is no longer among the conversation's tags.
  std::vector<std::uint64_t> removed;
  std::erase_if(records.messages, [&](const store::MsgRec& m) {
    if (!same_id(m.conv, id)) return false;
    // Received messages (id 0) never own a queued post, so only outgoing ids are collected.
    if (m.outgoing && m.id != 0) removed.push_back(m.id);
    return true;
  });
  std::erase_if(records.outbox, [&](const store::OutboxRec& e) {
    if (std::ranges::find(tags, e.tag) != tags.end()) return true;
    if (e.conv && same_id(*e.conv, id)) return true;
    return message_entry_of(e, removed);
  });
  return {};
}

Status<EngineError> accept_request(Engine& engine, BytesView id) {
  reset_give_up_marks(engine);
  return with_state(engine, [&]() -> Status<EngineError> {
    if (find_conversation(engine.records(), id) == nullptr) return unexpected(EngineError::not_found("conversation"));
    set_state_active(engine.records(), id);
    return {};
  });
}

Status<EngineError> decline_request(Engine& engine, BytesView id) {
  reset_give_up_marks(engine);
  return with_state(engine, [&]() -> Status<EngineError> {
    auto& records = engine.records();
    const auto* c = find_conversation(records, id);
    if (c == nullptr) return unexpected(EngineError::not_found("conversation"));
    // Only a conversation that is not Active can be declined, and declining deletes it outright.
    if (c->state == store::ConvState::Active) return unexpected(EngineError::refused("only a request can be declined"));
    if (auto deleted = delete_conversation(engine.storage(), records, id); !deleted) return deleted;
    for (auto& other : records.conversations) {
      // Unlike accepting, declining keeps the other conversations' renewed_by link and marks it
      // declined.
      if (other.renewed_by && same_id(other.renewed_by->first, id)) other.renewal_declined = true;
    }
    return {};
  });
}

}  // namespace tessary::engine

namespace tessary::engine {

namespace {

constexpr std::uint64_t kReserveRenewal = 259200;  // a reserve with this little life left is replaced

// True when no reserve package has more than kReserveRenewal seconds left, including when there is
// none. Example: a reserve with not_after = now + 300000 has 300000 left and suppresses a new
// reserve; one at now + 200000 does not.
bool reserve_wanted(const store::Records& records, std::uint64_t now) {
  for (const auto& p : records.packages) {
    if (!p.reserve) continue;
    const std::uint64_t left = p.not_after > now ? p.not_after - now : 0;
    if (left > kReserveRenewal) return false;
  }
  return true;
}

}  // namespace

Result<std::uint64_t, EngineError> publish_packages(Engine& engine) {
  reset_give_up_marks(engine);
  return with_state(engine, [&]() -> Result<std::uint64_t, EngineError> {
    auto now = now_seconds(engine.clock());
    if (!now) return unexpected(now.error());
    if (auto ordinary = publish_key_packages(engine, PackageKind::Ordinary, *now); !ordinary) {
      return unexpected(ordinary.error());
    }
    if (reserve_wanted(engine.records(), *now)) {
      if (auto reserve = publish_key_packages(engine, PackageKind::Reserve, *now); !reserve) {
        return unexpected(reserve.error());
      }
    }
    // State is saved after both publishes and before the outbox run, whose post count is the
    // result.
    if (auto saved = save_state(engine); !saved) return unexpected(saved.error());
    return confirm_posts_or_fail(engine);
  });
}

}  // namespace tessary::engine
