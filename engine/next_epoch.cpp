/*
 * Moves a conversation into the epoch its decided winner opens. enter_next_epoch first reads the
 * previous window to its end through decode_epoch_messages. If a peer commit removes this device,
 * the conversation is closed; otherwise the winner is merged, the peer's leaves are checked again
 * when signature keys changed, and the new keys are derived. The current epoch then becomes
 * `previous`, closing at the winner's landing deadline, and old own-post digests, stale commit
 * posts and per-epoch state are cleared. Last, reseal_late_messages walks next_late_outgoing and
 * queues fresh posts, under the new tag, of own messages that landed too late for the peer to
 * read.
 */
#include "engine/next_epoch.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "chain/ledger.hpp"
#include "core/ordering.hpp"
#include "engine/content.hpp"
#include "engine/deferred.hpp"
#include "engine/group_ops.hpp"
#include "engine/lookup.hpp"
#include "engine/messages.hpp"
#include "engine/reads.hpp"
#include "engine/requests.hpp"
#include "engine/sealing.hpp"

namespace tessary::engine {

namespace {

// A commit that removes this device ends the conversation for it: the merged group would be
// inactive and every later pass would fail the same way. It is closed as the peer's doing.
void close_removed_conversation(Engine& engine, store::ConvRec& conversation) {
  const Bytes id = conversation.id;
  // When delete_retired_group reports false, the conversation is retired through the records
  // instead.
  if (!delete_retired_group(engine.storage(), engine.records(), id)) retire_conversation(engine.records(), id);
  conversation.closed_by_peer = true;
}

Status<EngineError> merge_winner(OperationContext& ctx, mls::Group& group, store::ConvRec& conversation,
                                 const DecidedWinner& winner) {
  const auto& status = winner.candidate.status.value;
  // An own winner is this device's pending commit. It is merged with the block time of the slot it
  // landed in, and a missing time or a merge that reports not merged both refuse.
  if (std::holds_alternative<store::CandStatus::Own>(status)) {
    auto time = block_time_of_slot(ctx, winner.candidate.pos.slot);
    if (!time) return unexpected(time.error());
    if (!*time) return unexpected(EngineError::refused("the winner's block time disappeared"));
    auto merged = merge_own_commit(group, **time);
    if (!merged) return unexpected(EngineError(merged.error()));
    if (!merged->merged()) return unexpected(EngineError::refused("own commit was judged invalid when it landed"));
    return {};
  }
  if (const auto* valid = std::get_if<store::CandStatus::Valid>(&status)) {
    // A peer winner carries its staged commit as text, which is read back and merged into the
    // group.
    auto staged = mls::StagedCommit::from_text(valid->staged);
    if (!staged) return unexpected(EngineError::mls("reading a staged commit"));
    if (!group.merge_staged_commit(*staged)) return unexpected(EngineError::mls("merging a commit"));
    // The commit passed the committer's device check, which in a verified conversation means
    // that device speaks for the peer at the commit's slot.
    if (winner.committer == conversation.peer) {
      // group.epoch() is read after the merge, so the peer counts as heard in the new epoch at the
      // commit's effective slot.
      heard_from_peer(conversation, winner.effective_slot, group.epoch(), conversation.peer_verified);
    }
    return {};
  }
  return unexpected(EngineError::refused("ordering picked a bad candidate"));
}

Status<EngineError> reseal_late_messages(OperationContext& ctx, mls::Group& group, store::Records& records,
                                         store::ConvRec& conversation, std::uint64_t old_number,
                                         std::uint64_t close, std::optional<std::uint64_t> previous_close,
                                         bool whole_old_epoch, SyncSummary& summary) {
  std::size_t from = 0;
  // Each hit has its position cleared below, so it no longer matches. `from` only spares
  // rescanning the earlier records.
  while (auto at = next_late_outgoing(records.messages, conversation.id, old_number, close, previous_close, from,
                                      whole_old_epoch)) {
    from = *at + 1;
    const Bytes content = encode_message_content(records.messages[*at]);
    // The group is already merged, so this seals under the new epoch's keys.
    auto data = encrypt_message(ctx, group, conversation, content, ctx.post_room);
    auto& m = records.messages[*at];
    // An entry of the message still queued is stale: the reader already placed its post.
    std::erase_if(records.outbox, [&](const store::OutboxRec& e) {
      const auto* queued = std::get_if<store::OutboxPurpose::Message>(&e.purpose.value);
      return queued != nullptr && queued->id == m.id;
    });
    if (!data) {
      // Only store errors end the epoch step.
      if (data.error().kind() == EngineError::Kind::Store) return unexpected(data.error());
      // Returning the refusal would fail every later pass the same way and hold the conversation
      // out of its new epoch for good: the message is given up instead.
      m.pos.reset();
      m.not_sent = true;
      summary.faults.push_back(ConversationFault{reseal_refusal(data.error()), conversation.id});
      continue;
    }
    // The digest is registered under the new epoch so that a reading of the new window can tell
    // the new copy as this device's own.
    const Bytes32 digest = post_digest(*data);
    conversation.own_posts.emplace_back(conversation.epoch.number, digest);
    // Clearing the position leaves the message unposted until its new outbox entry lands.
    m.pos.reset();
    m.epoch = conversation.epoch.number;
    m.digest = digest;
    store::OutboxRec entry;
    entry.purpose = store::OutboxPurpose{store::OutboxPurpose::Message{m.id}};
    entry.tag = conversation.epoch.tag;
    entry.data = std::move(*data);
    records.outbox.push_back(std::move(entry));
    ++summary.resent;
  }
  return {};
}

}  // namespace

std::optional<std::size_t> next_late_outgoing(const std::vector<store::MsgRec>& messages, BytesView conversation_id,
                                              std::uint64_t old_number, std::uint64_t close,
                                              std::optional<std::uint64_t> previous_close, std::size_t from,
                                              bool whole_old_epoch) {
  for (std::size_t i = from; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (!m.outgoing || !m.pos || !same_id(m.conv, conversation_id)) continue;
    // With old_number 5 and close 1000, an own message of epoch 5 posted at slot 1001 is returned
    // and one at slot 1000 is not. With previous_close 800, a message of epoch 4 at slot 801 is
    // returned too.
    if (m.epoch == old_number && (whole_old_epoch || m.pos->slot > close)) return i;
    // The old_number != 0 check keeps epoch 0 from matching a message whose epoch + 1 wraps round
    // to 0.
    if (previous_close && old_number != 0 && m.epoch + 1 == old_number && m.pos->slot > *previous_close) return i;
  }
  return std::nullopt;
}

void drop_old_own_posts(std::vector<std::pair<std::uint64_t, Bytes32>>& own_posts, std::uint64_t epoch) {
  // Keeps pairs of `epoch` and later. enter_next_epoch passes the old number, so the digests of
  // the window still being read survive.
  std::erase_if(own_posts, [&](const auto& p) { return p.first < epoch; });
}

void drop_stale_commit_posts(std::vector<store::OutboxRec>& outbox, BytesView conversation_id,
                             std::uint64_t new_number, const Bytes32& new_tag) {
  const auto commit_of = [&](const store::OutboxRec& e) {
    return std::holds_alternative<store::OutboxPurpose::Commit>(e.purpose.value) && e.conv &&
           same_id(*e.conv, conversation_id);
  };
  // The first pass collects batches whose Reference was made for an epoch before `new_number`. The
  // second pass then removes each commit entry of this conversation in those batches, whichever
  // entry of the batch holds the reference.
  std::vector<Bytes32> batches;
  for (const auto& e : outbox) {
    if (!commit_of(e) || !e.batch || !e.deferred) continue;
    const auto* ref = std::get_if<store::Deferred::Reference>(&e.deferred->value);
    if (ref != nullptr && ref->epoch < new_number) batches.push_back(*e.batch);
  }
  std::erase_if(outbox, [&](const store::OutboxRec& e) {
    if (!commit_of(e)) return false;
    if (e.batch) return std::find(batches.begin(), batches.end(), *e.batch) != batches.end();
    // An unbatched, undeferred commit is stale when its tag is not the new epoch's.
    return !e.deferred && e.tag != new_tag;
  });
}

Result<EpochStep, EngineError> enter_next_epoch(Engine& engine, OperationContext& ctx, mls::Group& group,
                                                store::ConvRec& conversation, const DecidedWinner& winner,
                                                std::uint64_t current, std::uint64_t now, SyncSummary& summary) {
  auto& records = engine.records();
  const std::uint64_t e = winner.effective_slot;
  // A winner landing before the previous window's close cuts that window short: close 1200 with
  // effective slot 1100 gives close 1100.
  if (conversation.previous && e < conversation.previous->close) conversation.previous->close = e;
  std::optional<std::uint64_t> previous_close;
  // Taken now, before `previous` is overwritten with the epoch being left, to reseal that earlier
  // epoch's late messages.
  if (conversation.previous) previous_close = conversation.previous->close;

  const WalletPair wallets{records.wallet, conversation.peer};
  auto done = decode_epoch_messages(ctx, group, conversation, wallets, records.messages, current, kNoLimit, summary);
  if (!done) return unexpected(done.error());
  // Only the pulled-back close has changed so far, so the whole step runs again on a later pass.
  if (!*done) {
    summary.faults.push_back(ConversationFault{
        EngineError(chain::LedgerError::unavailable(
            "the previous epoch's tag holds more than one sync reads; the next epoch waits until its window is read")),
        conversation.id});
    return EpochStep::Undecided;
  }

  // Only a peer commit (Valid) is checked for removing this device's leaf, and this happens before
  // merging, since the merged group would be inactive.
  if (std::holds_alternative<store::CandStatus::Valid>(winner.candidate.status.value) &&
      std::find(winner.removed.begin(), winner.removed.end(), group.own_leaf()) != winner.removed.end()) {
    close_removed_conversation(engine, conversation);
    return EpochStep::Quiet;
  }

  // Taken before the merge, because afterwards the group no longer shows whether this device had
  // its own commit waiting.
  const bool pending_before = group.pending_commit().has_value();
  const auto keys_before = member_signature_keys(group);
  if (auto merged = merge_winner(ctx, group, conversation, winner); !merged) return unexpected(merged.error());

  // Only when the members' signature keys changed is the peer's identity read again and its leaves
  // verified at the commit's slot.
  if (member_signature_keys(group) != keys_before) {
    auto record = read_identity_cached(ctx, conversation.peer);
    if (!record) return unexpected(record.error());
    conversation.peer_verified = peer_leaves_verified(group, conversation.peer, *record, e);
  }

  auto close = core::landing_deadline(e);
  if (!close) return unexpected(EngineError(close.error()));
  // Read before conversation.epoch is replaced: it names the epoch that becomes `previous`.
  const std::uint64_t old_number = conversation.epoch.number;
  auto keys = derive_epoch_keys(group);
  if (!keys) return unexpected(EngineError(keys.error()));

  // The epoch being left keeps its cursor, so its reading resumes where it stood, and its window
  // closes at the landing deadline of e.
  conversation.previous = store::PastRec{conversation.epoch.tag, conversation.epoch.wire, conversation.epoch.cursor,
                                         *close, e, winner.removed};
  conversation.epoch = store::EpochRec{group.epoch(), keys->tag, keys->wire, e, winner.committer, std::nullopt, 0};
  conversation.candidates.clear();
  drop_old_own_posts(conversation.own_posts, old_number);
  // Without their own posts the reader can no longer recognise those messages' copies.
  for (auto& m : records.messages) {
    if (m.digest && m.epoch < old_number && same_id(m.conv, conversation.id)) m.digest.reset();
  }
  drop_stale_commit_posts(records.outbox, conversation.id, conversation.epoch.number, conversation.epoch.tag);

  bool invited = false;
  // This device's own commit won, which meets its update obligation and lets a waiting invitation
  // go out in the new epoch.
  if (std::holds_alternative<store::CandStatus::Own>(winner.candidate.status.value)) {
    conversation.sent_since_update = 0;
    conversation.last_update = now;
    conversation.needs_update = false;
    auto invite = std::move(conversation.pending_invite);
    // Moving out of the optional leaves it engaged with an emptied value, hence the reset.
    conversation.pending_invite.reset();
    if (invite) {
      invited = true;
      auto queued = queue_invitation_blob(ctx, records.outbox, group, *invite, e, ctx.post_room);
      if (!queued) {
        if (queued.error().kind() == EngineError::Kind::Store) return unexpected(queued.error());
        // A non-store failure does not stop the epoch step: the conversation is marked undelivered
        // and the fault reported.
        conversation.undelivered = true;
        summary.faults.push_back(ConversationFault{queued.error(), conversation.id});
      }
    }
  } else if (pending_before) {
    // This device had a commit pending but a peer commit won, so an update is asked for again and
    // the waiting invitation is dropped.
    conversation.needs_update = true;
    conversation.pending_invite.reset();
  }

  // Epoch 0 held this device alone: when its invitation wins, the peer joins after it and can never
  // read anything written there, so all of it travels again.
  auto resealed = reseal_late_messages(ctx, group, records, conversation, old_number, *close, previous_close, invited,
                                       summary);
  if (!resealed) return unexpected(resealed.error());

  ++summary.epochs;
  return EpochStep::Advanced;
}

}  // namespace tessary::engine
