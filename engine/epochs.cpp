/*
 * Runs one read pass over a conversation's current epoch. It lists the posts at the epoch tag from
 * the cursor and keeps those at or below a bound taken from both sources and the listing. Each
 * kept frame is opened: commits and pointers go to candidate handling, and application frames are
 * held back. The commit ordering then picks a winner among the non-invalid candidates. Held
 * messages are read up to that winner's landing deadline, and a decided winner moves the
 * conversation into the next epoch. Otherwise the pass leaves the cursor where the next pass
 * should resume and reports Undecided, Quiet or Partial.
 */
#include "engine/epochs.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/frame.hpp"
#include "core/ordering.hpp"
#include "engine/candidates.hpp"
#include "engine/group_ops.hpp"
#include "engine/lookup.hpp"
#include "engine/messages.hpp"
#include "engine/next_epoch.hpp"
#include "engine/reads.hpp"
#include "engine/rows.hpp"

namespace tessary::engine {

namespace {

// A message post of the listing with its opened frame body; `kept` is its place among the kept posts.
struct ListedMessage {
  const chain::LedgerPost* post;
  Bytes body;
  std::size_t kept;
};

bool same_pos(const store::CandRec& c, const store::Pos& p) { return c.pos == p; }

// The stuck fault is told once per conversation and sync, however many passes run.
void note_stuck(const store::ConvRec& conversation, SyncSummary& summary) {
  if (!conversation_stuck(conversation)) return;
  const EngineError stuck = stuck_refusal();
  // The fault counts as told only when both the conversation id and the error match.
  const bool told = std::any_of(summary.faults.begin(), summary.faults.end(), [&](const ConversationFault& f) {
    return f.conversation == conversation.id && f.error == stuck;
  });
  if (!told) summary.faults.push_back(ConversationFault{stuck, conversation.id});
}

constexpr std::string_view kInvitationRefusedAtLanding =
    "this device's invitation was not delivered: the invited key package was not valid when its commit landed; "
    "start the conversation again";

}  // namespace

// When a lifetime error is given, its description is appended after ": " to the fixed phrase.
EngineError invitation_refused_at_landing(const std::optional<core::CoreError>& lifetime) {
  std::string text(kInvitationRefusedAtLanding);
  if (lifetime) {
    text += ": ";
    core::describe_core_error(text, *lifetime);
  }
  return EngineError::refused(std::move(text));
}

// Matching is by prefix, so the phrase is still recognised with a lifetime detail appended.
bool is_invitation_refused_at_landing(const EngineError& error) {
  return error.kind() == EngineError::Kind::Refused && error.phrase().starts_with(kInvitationRefusedAtLanding);
}

Result<EpochStep, EngineError> read_epoch(Engine& engine, BytesView conversation_id, SyncSummary& summary) {
  auto now = now_seconds(engine.clock());
  if (!now) return unexpected(now.error());
  auto made = make_context(engine);
  if (!made) return unexpected(made.error());
  OperationContext& ctx = *made;

  auto& records = engine.records();
  store::ConvRec* conv = find_conversation(records, conversation_id);
  if (conv == nullptr) return unexpected(EngineError::not_found("conversation"));
  auto loaded = load_group(engine.storage(), conversation_id);
  if (!loaded) return unexpected(loaded.error());
  mls::Group& group = *loaded;
  // Read before any candidate is handled, so the pass can later tell that it cleared this device's
  // own pending commit.
  const bool pending_at_start = group.pending_commit().has_value();

  auto slot_one = engine.ledger().current_slot();
  if (!slot_one) return unexpected(EngineError(slot_one.error()));
  auto slot_two = engine.second_source().current_slot();
  if (!slot_two) return unexpected(EngineError(slot_two.error()));
  // The lower slot of the two sources is used, so nothing beyond what the lagging source has
  // reached is counted.
  const std::uint64_t current = std::min(*slot_one, *slot_two);

  auto listing = list_tag_posts(ctx, conv->epoch.tag, conv->epoch.cursor);
  if (!listing) return unexpected(listing.error());
  const bool complete = listing->complete_through == kNoLimit;
  // With current 500 and complete_through 480, the bound is 480. A post at slot 490 is then
  // dropped from this pass.
  const std::uint64_t bound = std::min(current, listing->complete_through);

  std::vector<const chain::LedgerPost*> kept;
  for (const auto& post : listing->posts) {
    if (post.pos.slot <= bound) kept.push_back(&post);
  }

  const WalletPair wallets{records.wallet, conv->peer};
  std::optional<core::CoreError> cleared;  // why this pass cleared the pending commit
  std::vector<ListedMessage> messages;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& post = *kept[i];
    auto frame = core::open_sealed_frame(conv->epoch.wire, core::SealDomain::Wire, conv->epoch.tag, post.data);
    // A post whose frame does not open under this epoch's wire key is skipped without a fault.
    if (!frame) continue;
    const auto cls = frame->frame_class.byte;
    if (cls == core::FrameClass::kApplication) {
      messages.push_back(ListedMessage{&post, std::move(frame->body), i});
    } else if (cls == core::FrameClass::kCommit || cls == core::FrameClass::kPointer) {
      // The listing restarts at the cursor, so a post already held as a candidate would otherwise
      // be handled twice.
      if (std::any_of(conv->candidates.begin(), conv->candidates.end(),
                      [&](const store::CandRec& c) { return same_pos(c, post.pos); })) {
        continue;
      }
      auto status =
          handle_commit_candidate(ctx, group, *conv, wallets, post.pos.slot, post.data, {}, current, &cleared);
      if (!status) return unexpected(status.error());
      conv->candidates.push_back(store::CandRec{post.pos, std::move(*status)});
    }
  }

  // Candidates left unresolved in earlier passes are handled again with their stored data and
  // unknowns, and their status is replaced.
  for (auto& cand : conv->candidates) {
    const auto* unresolved = std::get_if<store::CandStatus::Unresolved>(&cand.status.value);
    if (unresolved == nullptr) continue;
    const Bytes data = unresolved->data;
    auto status = handle_commit_candidate(ctx, group, *conv, wallets, cand.pos.slot, data, unresolved->unknown, current,
                                          &cleared);
    if (!status) return unexpected(status.error());
    cand.status = std::move(*status);
  }

  // read_through never moves backward.
  conv->epoch.read_through = std::max(conv->epoch.read_through, bound);
  note_stuck(*conv, summary);

  // This device's commit was cleared as invalid at its landing time: a key update is asked for
  // again; an invitation it carried can never go out, so the person is told to start again.
  if (pending_at_start && !group.pending_commit()) {
    const bool inviting = conv->pending_invite.has_value();
    conv->pending_invite.reset();
    if (inviting) {
      conv->undelivered = true;
      summary.faults.push_back(ConversationFault{invitation_refused_at_landing(cleared), conv->id});
    } else {
      conv->needs_update = true;
    }
  }

  const core::OrderingContext octx{conv->epoch.start_slot, conv->epoch.previous_committer};
  std::vector<core::OrderingInput> inputs;
  std::vector<std::size_t> from;
  for (std::size_t i = 0; i < conv->candidates.size(); ++i) {
    const auto& cand = conv->candidates[i];
    std::optional<Bytes32> sender;
    if (std::holds_alternative<store::CandStatus::Invalid>(cand.status.value)) continue;
    // An own candidate is attributed to this wallet and a valid one to its checked sender. Any
    // other kept candidate goes in without a sender.
    if (std::holds_alternative<store::CandStatus::Own>(cand.status.value)) sender = records.wallet;
    if (const auto* valid = std::get_if<store::CandStatus::Valid>(&cand.status.value)) sender = valid->sender;
    inputs.push_back(core::OrderingInput{cand.pos.signature, cand.pos.slot, cand.pos.instruction, sender});
    from.push_back(i);
  }
  auto winner = core::choose_winning_commit(octx, inputs, bound);
  if (!winner) return unexpected(EngineError(winner.error()));

  std::optional<DecidedWinner> decided;
  std::uint64_t close = kNoLimit;
  // A winner is decided only when its sender and effective slot are known and not past the bound.
  if (*winner && (*winner)->known && !(*winner)->known->past_bound) {
    const auto& w = **winner;
    if (w.index >= from.size() || from[w.index] >= conv->candidates.size()) {
      return unexpected(EngineError::refused("ordering index"));
    }
    DecidedWinner d;
    d.candidate = conv->candidates[from[w.index]];
    d.effective_slot = w.known->effective_slot;
    d.committer = w.known->sender;
    if (const auto* valid = std::get_if<store::CandStatus::Valid>(&d.candidate.status.value)) {
      // A winner without a Valid status takes its removed leaves from the group's pending commit,
      // when there is one.
      d.removed = valid->removed;
    } else if (const auto pending = group.pending_commit()) {
      d.removed = removed_leaves(pending->proposals);
    }
    auto deadline = core::landing_deadline(d.effective_slot);
    if (!deadline) return unexpected(EngineError(deadline.error()));
    close = *deadline;
    decided = std::move(d);
  } else if (*winner && !(*winner)->known) {
    const auto index = (*winner)->index;
    if (index >= inputs.size()) return unexpected(EngineError::refused("ordering index"));
    auto effective = core::effective_commit_slot(octx, inputs[index]);
    if (!effective) return unexpected(EngineError(effective.error()));
    auto deadline = core::landing_deadline(effective->slot);
    if (!deadline) return unexpected(EngineError(deadline.error()));
    close = *deadline;
  }

  // With no winner, close stays kNoLimit and every held message is read.
  WindowIndex index(records.messages, *conv);
  bool stopped = false;
  if (decided) {
    const RemovalRule removal{decided->removed, decided->effective_slot};
    for (const auto& m : messages) {
      // With a decided winner, a message past the close is skipped here rather than read in this
      // epoch.
      if (m.post->pos.slot > close) continue;
      auto read = read_epoch_message(ctx, group, *conv, wallets, records.messages, index, *m.post, m.body, removal,
                                     summary);
      if (!read) return unexpected(read.error());
    }
  } else {
    for (const auto& m : messages) {
      if (m.post->pos.slot > close) {
        // Posts past the close wait until the winner is decided; the next pass lists them again.
        if (m.kept > 0) conv->epoch.cursor = kept[m.kept - 1]->pos;
        stopped = true;
        break;
      }
      auto read = read_epoch_message(ctx, group, *conv, wallets, records.messages, index, *m.post, m.body,
                                     std::nullopt, summary);
      if (!read) return unexpected(read.error());
    }
  }

  if (!stopped) {
    // The cursor first moves to the last kept post, then advance_cursor may move it further using
    // the listing's cursor and the bound.
    if (!kept.empty()) conv->epoch.cursor = kept.back()->pos;
    conv->epoch.cursor = advance_cursor(conv->epoch.cursor, listing->cursor, bound);
  }

  if (decided) return enter_next_epoch(engine, ctx, group, *conv, *decided, current, *now, summary);
  // Undecided when any winner was found, Quiet when none was. Partial means the listing stopped
  // short and this pass was not stopped early.
  if (complete || stopped) return *winner ? EpochStep::Undecided : EpochStep::Quiet;
  return EpochStep::Partial;
}

}  // namespace tessary::engine
