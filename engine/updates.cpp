/*
 * Decides when this device renews its key material in a conversation and commits that renewal,
 * settles closure notices from a verified peer, and re-queues this device's own unsent closure
 * message. settle_closures gathers notices with collect_closure_notices, checks each target's
 * closer with find_peer_device and takes the unread cutoff from last_heard_epoch. All of it edits
 * engine.records() in place, so conversations are found again by id after deleting or queueing.
 */
#include "engine/updates.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "engine/content.hpp"
#include "engine/deferred.hpp"
#include "engine/group_ops.hpp"
#include "engine/lookup.hpp"
#include "engine/requests.hpp"
#include "engine/sending.hpp"

namespace tessary::engine {

namespace {

// Adds by, clamped at the type's maximum: a uint32 at max minus 1 plus 5 gives max, not a small
// wrapped count.
template <class T>
T saturating_inc(T v, T by = 1) {
  return v > std::numeric_limits<T>::max() - by ? std::numeric_limits<T>::max() : static_cast<T>(v + by);
}

bool is_closure_of(const store::MsgRec& m, BytesView id) { return m.outgoing && m.closes && same_id(m.conv, id); }

}  // namespace

// Due on the flag, after kUpdateAfterMessages sent posts, or after kUpdateAfterSeconds:
// last_update 1000 and now 90000 give age 89000, which is due. Pending invitations, requests,
// undelivered conversations and groups with a pending commit are never due.
Result<bool, EngineError> key_update_due(Engine& engine, BytesView conversation_id) {
  auto now = now_seconds(engine.clock());
  if (!now) return unexpected(now.error());
  const auto* conv = find_conversation(engine.records(), conversation_id);
  if (conv == nullptr) return unexpected(EngineError::not_found("conversation"));
  if (conv->pending_invite || conv->state == store::ConvState::Request) return false;
  // The peer never joined: a key update would be a post that nobody reads.
  if (conv->undelivered) return false;
  auto group = load_group(engine.storage(), conversation_id);
  if (!group) return unexpected(group.error());
  // A pending commit would make commit_key_update refuse, so it is reported as not due instead.
  if (group->pending_commit()) return false;
  // A clock set back makes the key look fresh rather than overdue.
  const std::uint64_t age = *now > conv->last_update ? *now - conv->last_update : 0;
  return conv->needs_update || conv->sent_since_update >= kUpdateAfterMessages || age >= kUpdateAfterSeconds;
}

// The context is made first for its rng and post room. Only needs_update is cleared, and only once
// the commit post is queued; sent_since_update and last_update stay as they are.
Status<EngineError> commit_key_update(Engine& engine, BytesView conversation_id) {
  auto made = make_context(engine);
  if (!made) return unexpected(made.error());
  OperationContext& ctx = *made;
  auto* conv = find_conversation(engine.records(), conversation_id);
  if (conv == nullptr) return unexpected(EngineError::not_found("conversation"));
  if (conv->retired) return unexpected(set_aside_refusal());
  auto group = load_group(engine.storage(), conversation_id);
  if (!group) return unexpected(group.error());
  if (group->pending_commit()) return unexpected(EngineError::refused("a commit of this device is already pending"));
  auto commit = group->commit_self_update(ctx.rng);
  if (!commit) return unexpected(EngineError::mls("committing a key update"));
  auto queued = queue_commit_post(ctx, engine.records().outbox, *conv, commit->commit, ctx.post_room);
  if (!queued) return unexpected(queued.error());
  conv->needs_update = false;
  return {};
}

// Skips empty leaves and this device's own; a second other leaf, a failed group load, no identity,
// another wallet or a key mismatch all give nullopt.
std::optional<Bytes32> find_peer_device(store::LibraryStorage& storage, const store::ConvRec& conversation) {
  auto group = load_group(storage, conversation.id);
  if (!group) return std::nullopt;
  const auto own = group->own_leaf();
  std::optional<mls::Member> other;
  for (auto& leaf : group->leaves()) {
    if (!leaf || leaf->index == own) continue;
    // The rule holds only for two-member groups.
    if (other) return std::nullopt;
    other = std::move(leaf);
  }
  if (!other) return std::nullopt;
  const auto id = credential_identity(other->credential);
  if (!id || identity_wallet(*id) != conversation.peer) return std::nullopt;
  const auto device = identity_device(*id);
  if (!member_key_matches(device, *other)) return std::nullopt;
  return device;
}

// Keeps, in stored order, incoming messages of this conversation from the peer that are verified,
// positioned and carry both a closure list and a closer.
std::vector<ClosureNotice> collect_closure_notices(const std::vector<store::MsgRec>& messages,
                                                   BytesView conversation_id, const Bytes32& peer) {
  std::vector<ClosureNotice> out;
  for (const auto& m : messages) {
    if (m.outgoing || !same_id(m.conv, conversation_id) || m.sender != peer || !m.verified || !m.pos || !m.closes ||
        !m.closer) {
      continue;
    }
    out.push_back(ClosureNotice{*m.closes, *m.pos, m.epoch, *m.closer});
  }
  return out;
}

// Highest epoch among the stored heard_epoch and each incoming message of the peer in this
// conversation, verified or not; nullopt when there is neither.
std::optional<std::uint64_t> last_heard_epoch(const std::vector<store::MsgRec>& messages,
                                              const store::ConvRec& conversation, const Bytes32& peer) {
  std::optional<std::uint64_t> heard = conversation.heard_epoch;
  for (const auto& m : messages) {
    if (m.outgoing || m.sender != peer || !same_id(m.conv, conversation.id)) continue;
    if (!heard || *heard < m.epoch) heard = m.epoch;
  }
  return heard;
}

// Only an active, unretired conversation with a verified peer carries notices. Each entry names a
// conversation of the same peer whose only other device must be the closer; active ones are
// retired, others deleted, and the count goes on the notice's message.
Result<ClosureSettle, EngineError> settle_closures(Engine& engine, BytesView conversation_id) {
  auto& records = engine.records();
  const auto* start = find_conversation(records, conversation_id);
  if (start == nullptr || start->retired || start->state != store::ConvState::Active || !start->peer_verified) {
    return ClosureSettle{};
  }
  // Deleting a request reshapes the records, so the carrier is looked up by id again each time.
  const Bytes id = start->id;
  const Bytes32 peer = start->peer;
  ClosureSettle result;
  for (const auto& notice : collect_closure_notices(records.messages, id, peer)) {
    auto entries = notice.entries;
    if (entries.empty()) entries.emplace_back(id, notice.epoch);
    std::uint32_t n = 0;
    bool here = false;
    for (const auto& [target_id, epoch] : entries) {
      auto* target = find_conversation(records, target_id);
      if (target == nullptr || target->retired || target->peer != peer) continue;
      const auto device = find_peer_device(engine.storage(), *target);
      if (!device || *device != notice.closer) continue;
      if (target->state == store::ConvState::Active) {
        const auto heard = last_heard_epoch(records.messages, *target, peer);
        // Own posts after the later of the entry's epoch and the last heard epoch count as unread:
        // entry epoch 4 and heard epoch 6 give q 6, so posts at epoch 7 and later are marked.
        const std::uint64_t q = heard ? std::max(epoch, *heard) : epoch;
        // The peer closed the conversation without reading these.
        for (auto& m : records.messages) {
          if (m.outgoing && m.pos && m.epoch > q && same_id(m.conv, target_id)) m.not_read = true;
        }
        // When the group cannot be deleted the conversation is retired instead; the record is then
        // found again by id.
        if (!delete_retired_group(engine.storage(), records, target_id)) retire_conversation(records, target_id);
        if (auto* t = find_conversation(records, target_id)) t->closed_by_peer = true;
        n = saturating_inc(n);
        here = here || same_id(target_id, id);
      } else {
        auto deleted = delete_conversation(engine.storage(), records, target_id);
        if (deleted) {
          n = saturating_inc(n);
        } else if (deleted.error().kind() == EngineError::Kind::Store) {
          return unexpected(deleted.error());
        }
      }
    }
    if (n == 0) continue;
    result.changed = true;
    // Once the carrier is closed it stays closed, whatever later notices close.
    result.closed_here = result.closed_here || here;
    for (auto& m : records.messages) {
      // The count goes on the first incoming message at the notice's position: two targets closed
      // on a message with closed 1 give 3.
      if (!m.outgoing && m.pos == notice.pos && same_id(m.conv, id)) {
        m.closed = saturating_inc(m.closed, n);
        if (here) m.closed_here = true;
        break;
      }
    }
  }
  return result;
}

// Acts only on an active, delivered conversation past epoch 0 that replaces others and has no sent
// closure message. A first queue does not count; each later one adds to closure_requeues, and none
// is made once it reaches kClosureRequeueLimit.
Status<EngineError> requeue_closure(Engine& engine, BytesView conversation_id, SyncSummary& summary,
                                    RequeueGate& gate) {
  if (gate.failed) return {};
  auto& records = engine.records();
  auto* conv = find_conversation(records, conversation_id);
  if (conv == nullptr || conv->replaces.empty() || conv->retired || conv->undelivered ||
      conv->state != store::ConvState::Active || conv->pending_invite || conv->epoch.number == 0) {
    return {};
  }
  const Bytes id = conv->id;
  const auto& messages = records.messages;
  if (std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return is_closure_of(m, id) && !m.not_sent; })) {
    return {};
  }
  const bool prior = std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return is_closure_of(m, id); });
  if (prior && conv->closure_requeues >= kClosureRequeueLimit) return {};
  std::vector<std::pair<Bytes, std::uint64_t>> entries;
  for (const auto& r : conv->replaces) {
    // Only ids of 1 to 32 bytes go into the list; with none left the call returns before any
    // record changes.
    if (!r.first.empty() && r.first.size() <= 32) entries.push_back(r);
  }
  if (entries.empty()) return {};

  // Kept so that a failed attempt leaves the records as they were.
  std::vector<std::pair<std::size_t, store::MsgRec>> removed;
  for (std::size_t i = 0; i < records.messages.size(); ++i) {
    const auto& m = records.messages[i];
    if (is_closure_of(m, id) && m.not_sent) removed.emplace_back(i, m);
  }
  const auto requeues_before = conv->closure_requeues;
  const auto next_id_before = records.next_id;
  std::erase_if(records.messages, [&](const auto& m) { return is_closure_of(m, id) && m.not_sent; });
  if (prior) conv->closure_requeues = saturating_inc(conv->closure_requeues);

  auto queued = queue_message(engine, id, encode_closure_content(entries), std::string(), entries);
  if (queued) return {};
  // A Store failure returns here, before the restore, so the unsent closure messages stay removed.
  if (queued.error().kind() == EngineError::Kind::Store) return unexpected(queued.error());
  // Reinserting in ascending index order puts each message back at its old place, since every
  // earlier one is already back.
  for (auto& [at, m] : removed) records.messages.insert(records.messages.begin() + static_cast<std::ptrdiff_t>(at), std::move(m));
  if (auto* c = find_conversation(records, id)) c->closure_requeues = requeues_before;
  records.next_id = next_id_before;
  gate.failed = true;
  summary.faults.push_back(ConversationFault{queued.error(), id});
  return {};
}

}  // namespace tessary::engine
