/*
 * Drains the outbox in order, one head entry at a time, posting each to the ledger and recording
 * where it landed. A deferred entry with no data yet is built first. If that entry is a reference,
 * it is built only after both read sources serve the blob it points to. A message entry is
 * resealed when its conversation has changed epoch, dropped when its message already stands
 * somewhere, and looked for on the ledger when an earlier post may have landed unrecorded. Entries
 * that cannot go out are given up through give_up_outbox_entry, which marks their messages not
 * sent and can roll back a pending commit. State is saved after each change, and faults go to the
 * caller's list, with their indices noted in an optional OutboxWatch.
 */
#include "engine/outbox.hpp"

#include <algorithm>
#include <limits>

#include "core/pointer.hpp"
#include "engine/blobs.hpp"
#include "engine/content.hpp"
#include "engine/deferred.hpp"
#include "engine/lookup.hpp"
#include "engine/reads.hpp"
#include "engine/requests.hpp"
#include "engine/sealing.hpp"

namespace tessary::engine {

namespace {

constexpr std::string_view kPointerWaits =
    "this device's commit is posted but not yet served by both read sources; its pointer waits";
constexpr std::string_view kInvitationLost =
    "this device's invitation was not delivered: its commit was never served by both read sources; start the "
    "conversation again";
constexpr std::string_view kUpdateReissued =
    "this device's key update was never served by both read sources; it is issued again";

const std::uint64_t* message_id_of(const store::OutboxRec& entry) {
  const auto* m = std::get_if<store::OutboxPurpose::Message>(&entry.purpose.value);
  // Null for any entry that is not a message post.
  return m == nullptr ? nullptr : &m->id;
}

bool has_invite(const store::Records& records, const std::optional<Bytes>& conv) {
  if (!conv) return false;
  const auto* c = find_conversation(records, *conv);
  return c != nullptr && c->pending_invite.has_value();
}

void append_fault(FaultList& faults, EngineError error, std::optional<Bytes> conversation) {
  faults.push_back(ConversationFault{std::move(error), std::move(conversation)});
}

// Served lets the pointer go out, Waiting stops the drain for now, GiveUp abandons the entry.
enum class Readiness : std::uint8_t { Served, Waiting, GiveUp };

// Whether both read sources serve the blob a reference names, which alone lets its pointer go out.
Readiness reference_readiness(const Engine& engine, const store::OutboxRec& entry,
                              const store::Deferred::Reference& reference) {
  // The link is set by post_turn when a chunk of the batch lands. Without it there is nothing to
  // chain the pointer to.
  if (!entry.link) return Readiness::GiveUp;
  auto pointer = core::decode_blob_pointer(reference.pointer);
  if (!pointer) return Readiness::Waiting;  // this device wrote it; a later call may read it
  // The pointer is completed with the landed chunk's signature before it is read.
  pointer->last = entry.link->signature;

  bool served = true;
  // Both sources must read the blob. A ledger error from either means try later; any other failure
  // means not served.
  for (const auto* source : {&engine.ledger(), &engine.second_source()}) {
    auto read = read_blob(*pointer, std::numeric_limits<std::uint64_t>::max(), kCommitBlobLength, kCommitBlobChunks,
                          *source, pointer->context);
    if (read) continue;
    if (read.error().ledger() != nullptr) return Readiness::Waiting;
    served = false;
    break;
  }
  if (served) return Readiness::Served;

  // Not served: the entry waits until the lower of both sources' current slots reaches
  // kGiveUpWindow past the chunk's slot, with the sum capped at the maximum. With slot 100, a
  // lower slot of 100 + kGiveUpWindow − 1 waits and 100 + kGiveUpWindow gives up.
  auto one = engine.ledger().current_slot();
  // If either source cannot report its slot, the entry waits rather than being given up.
  if (!one) return Readiness::Waiting;
  auto two = engine.second_source().current_slot();
  if (!two) return Readiness::Waiting;
  const std::uint64_t lower = std::min(*one, *two);
  const std::uint64_t slot = entry.link->slot;
  const std::uint64_t deadline =
      slot > std::numeric_limits<std::uint64_t>::max() - kGiveUpWindow ? std::numeric_limits<std::uint64_t>::max()
                                                                       : slot + kGiveUpWindow;
  return lower < deadline ? Readiness::Waiting : Readiness::GiveUp;
}

// Seals a queued message again when its conversation has entered a newer epoch since.
Status<EngineError> reseal_if_moved(Engine& engine, store::OutboxRec& head, bool& changed) {
  const auto* id = message_id_of(head);
  if (id == nullptr) return {};
  auto& records = engine.records();
  auto* message = find_message(records, *id);
  if (message == nullptr) return {};
  auto* conv = find_conversation(records, message->conv);
  // Only message entries whose conversation's current epoch differs from the one the message was
  // sealed in are resealed.
  if (conv == nullptr || message->epoch == conv->epoch.number) return {};

  auto context = make_context(engine);
  if (!context) return unexpected(context.error());
  auto group = load_group(engine.storage(), conv->id);
  if (!group) return unexpected(group.error());
  const Bytes content = encode_message_content(*message);
  auto data = encrypt_message(*context, *group, *conv, content, context->post_room);
  if (!data) return unexpected(data.error());
  const Bytes32 digest = post_digest(*data);
  // The old digest stays listed next to the new one. The entry's tag and data are replaced in
  // place, and `changed` tells the caller to save.
  conv->own_posts.emplace_back(conv->epoch.number, digest);
  message->digest = digest;
  message->epoch = conv->epoch.number;
  head.tag = conv->epoch.tag;
  head.data = std::move(*data);
  changed = true;
  return {};
}

// Listings of one tag a look for a landed copy reads at most.
constexpr int kLookListings = 64;

// The first copy of a queued message post on the ledger, looked for from the saved cursor of the
// epoch whose tag it carries: what lies before that cursor, the epoch reader has met already. None
// when the tag is no longer one of the conversation's two open windows, or when the only copies lie
// past the previous window's close, where no reader places a message.
Result<std::optional<store::Pos>, EngineError> landed_copy(Engine& engine, const store::OutboxRec& head,
                                                           const store::MsgRec& message) {
  const auto* conv = find_conversation(engine.records(), message.conv);
  if (conv == nullptr) return std::nullopt;
  std::optional<store::Pos> cursor;
  std::uint64_t close = kNoLimit;  // the current epoch has no close yet
  // A current-epoch tag is searched with no close. A previous-epoch tag is searched only up to its
  // close, so with close 900 a matching post at slot 901 is skipped.
  if (head.tag == conv->epoch.tag) {
    cursor = conv->epoch.cursor;
  } else if (conv->previous && head.tag == conv->previous->tag) {
    cursor = conv->previous->cursor;
    close = conv->previous->close;
  } else {
    return std::nullopt;
  }
  auto context = make_context(engine);
  if (!context) return unexpected(context.error());
  for (int i = 0; i < kLookListings; ++i) {
    auto listing = list_tag_posts(*context, head.tag, cursor);
    if (!listing) return unexpected(listing.error());
    for (const auto& post : listing->posts) {
      // Compared on the full post data, so only an exact copy of this entry counts.
      if (post.pos.slot <= close && post.data == head.data) return post.pos;
    }
    // Stops on a listing whose complete_through is kNoLimit, one with no cursor, or one whose
    // cursor did not move and would list the same posts again.
    if (listing->complete_through == kNoLimit || !listing->cursor || listing->cursor == cursor) break;
    cursor = listing->cursor;
  }
  // No match within kLookListings listings reports none, and the message is then posted again.
  return std::nullopt;
}

// State for one drain. `count` counts ledger posts that returned a receipt. `watch`, when given,
// receives the index in `faults` of the fault for its message and of the fault that stopped the
// drain.
struct Confirm {
  Engine& engine;
  FaultList& faults;
  OutboxWatch* watch;
  std::uint64_t count = 0;

  store::Records& records() { return engine.records(); }

  bool watched(const store::OutboxRec& entry) const {
    if (watch == nullptr) return false;
    if (entry.batch) {
      // A batched entry is watched when any message of its batch is the watched one.
      const auto ids = batch_message_ids(engine.records().outbox, *entry.batch);
      return std::ranges::find(ids, watch->message_id) != ids.end();
    }
    const auto* id = message_id_of(entry);
    return id != nullptr && *id == watch->message_id;
  }

  void fault(EngineError error, std::optional<Bytes> conversation, bool own) {
    // own_fault is the index the fault appended next will take.
    if (own && watch != nullptr) watch->own_fault = faults.size();
    append_fault(faults, std::move(error), std::move(conversation));
  }

  void stop(EngineError error, std::optional<Bytes> conversation, bool dedupe) {
    // With dedupe, an equal fault naming no conversation that is already listed is pointed at
    // instead of added again.
    if (dedupe) {
      for (std::size_t i = 0; i < faults.size(); ++i) {
        if (!faults[i].conversation && faults[i].error == error) {
          if (watch != nullptr) watch->stop_fault = i;
          return;
        }
      }
    }
    if (watch != nullptr) watch->stop_fault = faults.size();
    append_fault(faults, std::move(error), std::move(conversation));
  }

  // Gives up the head entry and saves. Returns the conversation the give-up names.
  Result<std::optional<Bytes>, EngineError> give_up(const store::OutboxRec& head) {
    auto conversation = give_up_outbox_entry(engine, head);
    if (!conversation) return unexpected(conversation.error());
    if (auto saved = save_state(engine); !saved) return unexpected(saved.error());
    return conversation;
  }

  // A reference whose blob both read sources never served.
  Status<EngineError> give_up_unserved(const store::OutboxRec& head) {
    const bool own = watched(head);
    // Checked before the give-up, since give_up_outbox_entry drops a waiting invitation when it
    // clears a pending commit. An invitation present before and gone after was lost; otherwise the
    // update is reissued.
    const bool had_invite = has_invite(records(), head.conv);
    auto conversation = give_up(head);
    if (!conversation) return unexpected(conversation.error());
    const bool lost = had_invite && !has_invite(records(), head.conv);
    fault(EngineError::refused(std::string(lost ? kInvitationLost : kUpdateReissued)), std::move(*conversation), own);
    return {};
  }

  Status<EngineError> give_up_with(const store::OutboxRec& head, EngineError error) {
    const bool own = watched(head);
    auto conversation = give_up(head);
    if (!conversation) return unexpected(conversation.error());
    fault(std::move(error), std::move(*conversation), own);
    return {};
  }

  // One turn on a deferred head not yet built. False: posting stops here.
  Result<bool, EngineError> deferred_turn(store::OutboxRec head) {
    const auto* reference = std::get_if<store::Deferred::Reference>(&head.deferred->value);
    if (reference != nullptr) {
      switch (reference_readiness(engine, head, *reference)) {
        case Readiness::Served:
          break;
        case Readiness::Waiting:
          stop(chain::LedgerError::unavailable(std::string(kPointerWaits)), head.conv, false);
          return false;
        case Readiness::GiveUp:
          if (auto r = give_up_unserved(head); !r) return unexpected(r.error());
          // Giving up removes the entry, so the drain goes on with the next head.
          return true;
      }
    }
    // Non-reference deferrals go straight to building. A failed build gives the entry up with that
    // error; a successful one is saved and the loop looks at the head again.
    auto context = make_context(engine);
    if (!context) return unexpected(context.error());
    if (auto built = build_deferred_data(*context, engine); !built) {
      if (auto r = give_up_with(head, built.error()); !r) return unexpected(r.error());
      return true;
    }
    if (auto saved = save_state(engine); !saved) return unexpected(saved.error());
    return true;
  }

  // A message head that needs no post: the epoch reader placed it, or an earlier post of it landed
  // unrecorded. It is done and stands where it landed. False: posting stops here.
  Result<bool, EngineError> settle_placed(bool& done) {
    done = false;
    const auto* id = message_id_of(records().outbox.front());
    if (id == nullptr) return true;
    auto* message = find_message(records(), *id);
    if (message == nullptr) return true;
    auto& doubt = engine.posts_in_doubt();
    // The ledger is searched only for a message with no position whose earlier post ended in
    // doubt.
    if (!message->pos && doubt.contains(*id)) {
      auto copy = landed_copy(engine, records().outbox.front(), *message);
      if (!copy) {
        // Returning before the erase keeps the doubt, so the look is repeated on the next drain.
        stop(std::move(copy.error()), std::nullopt, true);
        return false;
      }
      // Sets no position when no copy was found.
      message->pos = *copy;
    }
    // Looked for once, or placed: either way no longer in doubt.
    doubt.erase(*id);
    // Still unplaced, so the head is posted as usual.
    if (!message->pos) return true;
    // The message already stands, so its entry leaves without a post.
    records().outbox.erase(records().outbox.begin());
    if (auto saved = save_state(engine); !saved) return unexpected(saved.error());
    done = true;
    return true;
  }

  // One turn on a head ready to post. False: posting stops here.
  Result<bool, EngineError> post_turn() {
    bool placed = false;
    // Returns early on an error, on a stop, or when settle_placed took the head off the outbox.
    if (auto settled = settle_placed(placed); !settled || !*settled || placed) return settled;
    bool resealed = false;
    if (auto sealed = reseal_if_moved(engine, records().outbox.front(), resealed); !sealed) {
      // Only store errors end the drain. Any other reseal failure gives the entry up.
      if (sealed.error().store() != nullptr) return unexpected(sealed.error());
      const store::OutboxRec head = records().outbox.front();
      const bool own = watched(head);
      // The fault names the message's conversation: a message entry itself names none.
      std::optional<Bytes> conversation;
      // reseal_if_moved fails only for message entries, so message_id_of is not null here.
      if (const auto* message = find_message(records(), *message_id_of(head))) conversation = message->conv;
      if (auto r = give_up(head); !r) return unexpected(r.error());
      fault(reseal_refusal(sealed.error()), std::move(conversation), own);
      return true;
    }
    if (resealed) {
      // Saved before posting, so the stored entry holds the tag and data that go out, which
      // landed_copy compares against.
      if (auto saved = save_state(engine); !saved) return unexpected(saved.error());
    }

    // A copy, since the entry is erased below.
    const store::OutboxRec head = records().outbox.front();
    auto receipt = engine.ledger().post({chain::PostInstruction{{head.tag}, head.data}});
    if (!receipt) {
      // InvalidRequest is taken as a refusal: the entry is given up and the drain goes on.
      if (receipt.error().kind == chain::LedgerErrorKind::InvalidRequest) {
        if (auto r = give_up_with(head, receipt.error()); !r) return unexpected(r.error());
        return true;
      }
      // Anything but a refusal may still have landed: the next turn looks before posting again.
      if (const auto* id = message_id_of(head)) engine.posts_in_doubt().insert(*id);
      // The drain stops with the head still first for the next call.
      stop(receipt.error(), std::nullopt, true);
      return false;
    }

    const store::Pos pos{receipt->slot, receipt->signature, 0};
    auto& outbox = records().outbox;
    outbox.erase(outbox.begin());
    // When a batch's chunk lands, each remaining entry of that batch takes it as its link.
    // reference_readiness chains the pointer to its signature and times the give-up from its slot.
    if (head.batch && head.deferred && std::holds_alternative<store::Deferred::Chunk>(head.deferred->value)) {
      for (auto& e : outbox) {
        if (e.batch == head.batch) e.link = pos;
      }
    }
    if (const auto* id = message_id_of(head)) {
      if (auto* message = find_message(records(), *id)) message->pos = pos;
    }
    if (auto saved = save_state(engine); !saved) return unexpected(saved.error());
    ++count;
    return true;
  }
};

}  // namespace

Result<std::uint64_t, EngineError> confirm_own_posts(Engine& engine, FaultList& faults, OutboxWatch* watch) {
  Confirm run{engine, faults, watch};
  // Runs until the outbox is empty or a turn returns false. An error returns at once, keeping
  // whatever earlier turns saved.
  while (!engine.records().outbox.empty()) {
    const auto& head = engine.records().outbox.front();
    // A deferred entry with empty data still needs building; everything else is posted.
    auto turn = head.deferred && head.data.empty() ? run.deferred_turn(head) : run.post_turn();
    if (!turn) return unexpected(turn.error());
    if (!*turn) break;
  }
  // The number of posts that returned a receipt in this call.
  return run.count;
}

std::vector<std::uint64_t> batch_message_ids(const std::vector<store::OutboxRec>& outbox, const Bytes32& batch) {
  // Ids of the batch's message entries, in outbox order.
  std::vector<std::uint64_t> ids;
  for (const auto& e : outbox) {
    if (e.batch != batch) continue;
    if (const auto* id = message_id_of(e)) ids.push_back(*id);
  }
  return ids;
}

void remove_batch(std::vector<store::OutboxRec>& outbox, const Bytes32& batch) {
  std::erase_if(outbox, [&](const store::OutboxRec& e) { return e.batch == batch; });
}

std::optional<std::uint64_t> commit_entry_epoch(const std::vector<store::OutboxRec>& outbox,
                                                const std::vector<store::ConvRec>& conversations,
                                                const store::OutboxRec& entry) {
  // The epoch a commit entry was made for comes from its own reference first, then from the first
  // reference found in its batch. An unbatched entry without one takes its conversation's current
  // number, but only when its tag is the current tag; otherwise none.
  if (!std::holds_alternative<store::OutboxPurpose::Commit>(entry.purpose.value)) return std::nullopt;
  if (entry.deferred) {
    if (const auto* r = std::get_if<store::Deferred::Reference>(&entry.deferred->value)) return r->epoch;
  }
  if (entry.batch) {
    for (const auto& e : outbox) {
      if (e.batch != entry.batch || !e.deferred) continue;
      if (const auto* r = std::get_if<store::Deferred::Reference>(&e.deferred->value)) return r->epoch;
    }
    return std::nullopt;
  }
  if (!entry.conv) return std::nullopt;
  for (const auto& c : conversations) {
    if (same_id(c.id, *entry.conv)) {
      if (entry.tag == c.epoch.tag) return c.epoch.number;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Result<std::optional<Bytes>, EngineError> give_up_outbox_entry(Engine& engine, const store::OutboxRec& entry) {
  auto& records = engine.records();
  // Read before the batch leaves: a chunk's epoch is found on its batch's reference.
  const auto epoch = commit_entry_epoch(records.outbox, records.conversations, entry);

  std::vector<std::uint64_t> ids;
  if (entry.batch) {
    ids = batch_message_ids(records.outbox, *entry.batch);
  } else if (const auto* id = message_id_of(entry)) {
    ids.push_back(*id);
  }
  for (auto& m : records.messages) {
    // Only messages still without a position are marked not sent, so a placed message stays sent.
    if (!m.pos && std::ranges::find(ids, m.id) != ids.end()) m.not_sent = true;
  }
  if (entry.batch) {
    remove_batch(records.outbox, *entry.batch);
  } else if (!records.outbox.empty()) {
    records.outbox.erase(records.outbox.begin());
  }

  const auto& purpose = entry.purpose.value;
  if (std::holds_alternative<store::OutboxPurpose::Invite>(purpose) && entry.conv) {
    // A lost invitation marks its conversation undelivered.
    if (auto* c = find_conversation(records, *entry.conv)) c->undelivered = true;
    return entry.conv;
  }
  if (std::holds_alternative<store::OutboxPurpose::Commit>(purpose) && entry.conv) {
    auto* c = find_conversation(records, *entry.conv);
    if (c == nullptr) return entry.conv;
    auto group = load_group(engine.storage(), c->id);
    if (!group) return unexpected(group.error());
    // The pending commit is cleared only when this commit was made for the conversation's current
    // epoch, and an unknown epoch never matches. An update is then asked for again; if an
    // invitation was waiting, it is dropped and marked undelivered instead.
    if (group->pending_commit() && epoch == c->epoch.number) {
      // Every pending commit this layer holds is this member's own.
      if (!group->clear_pending_commit()) return unexpected(EngineError::mls("clearing a refused commit"));
      if (c->pending_invite) {
        c->pending_invite.reset();
        c->undelivered = true;
      } else {
        c->needs_update = true;
      }
    }
    return entry.conv;
  }
  // Message entries name no conversation, so callers look up the message's conversation
  // themselves.
  return std::nullopt;
}

}  // namespace tessary::engine
