/*
 * Syncs a profile. sync_profile posts what is waiting, runs key-package upkeep when packages
 * exist, reads the inbox, and then walks each active conversation through Walk. The walk settles
 * closures, reads the previous epoch, and then reads epochs for up to kEpochPassesPerSync passes,
 * saving and posting after each one; it may also commit one key update. The state is saved before
 * each conversation. A failed conversation is reloaded to that save, its summary counters are
 * restored through SummaryAtSave and its error is recorded as a fault, except a store error, which
 * ends the sync.
 */
#include "engine/sync.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "chain/services.hpp"
#include "engine/epochs.hpp"
#include "engine/lookup.hpp"
#include "engine/messages.hpp"
#include "engine/inbox.hpp"
#include "engine/key_packages.hpp"
#include "engine/knocks.hpp"
#include "engine/outbox.hpp"
#include "engine/requests.hpp"
#include "engine/updates.hpp"
#include "mls/key_package.hpp"

namespace tessary::engine {
namespace {

// Only packages whose private half is still held count toward what must be published, and ordinary
// packages are published before reserves.
Status<EngineError> upkeep(Engine& engine, std::uint64_t now) {
  auto& records = engine.records();
  std::vector<store::PackageRec> held;
  for (const auto& p : records.packages) {
    if (package_held(engine.storage(), p)) held.push_back(p);
  }
  const auto needs = key_package_needs(held, now);
  if (needs.ordinary) {
    if (auto r = publish_key_packages(engine, PackageKind::Ordinary, now); !r) return r;
  }
  if (needs.reserve) {
    if (auto r = publish_key_packages(engine, PackageKind::Reserve, now); !r) return r;
  }
  std::vector<store::PackageRec> kept;
  for (auto& p : records.packages) {
    // A record is kept until kPackageKeptAfterExpiry past its not_after, and saturating_add keeps
    // a huge not_after from wrapping. For example, not_after 1000 is kept while now < 87400; after
    // that, its key package is deleted from storage.
    if (now < saturating_add(p.not_after, kPackageKeptAfterExpiry)) {
      kept.push_back(std::move(p));
      continue;
    }
    auto ref = key_package_ref(p.hash_ref);
    if (!ref) return unexpected(std::move(ref.error()));
    mls::delete_key_package(engine.storage(), *ref);
  }
  records.packages = std::move(kept);
  return {};
}

// One conversation's walk, saving and posting as it goes.
class Walk {
 public:
  // The id is copied, so the walk does not rely on the caller's bytes staying alive.
  Walk(Engine& engine, BytesView id, SyncSummary& summary, SummaryAtSave* at_save)
      : engine_(engine), id_(id.begin(), id.end()), summary_(summary), at_save_(at_save) {}

  Status<EngineError> run() {
    const auto* conv = find_conversation(engine_.records(), id_);
    if (conv && conv->retired) return {};

    // Closures are settled first; if anything changed, it is saved and posted, and a conversation
    // closed here ends the walk.
    auto settled = settle_closures(engine_, id_);
    if (!settled) return unexpected(std::move(settled.error()));
    if (settled->changed) {
      if (auto r = save_and_post(); !r) return r;
    }
    if (settled->closed_here) return {};

    if (auto* c = find_conversation(engine_.records(), id_); c && !c->peer_device) {
      c->peer_device = find_peer_device(engine_.storage(), *c);
    }
    if (auto r = finish_previous_epoch(engine_, id_, summary_); !r) return r;
    // A settle error is returned as the walk's error, while a conversation closed here ends the
    // walk successfully.
    if (auto closed = closed_here(); !closed || *closed) return closed ? Status<EngineError>{} : unexpected(std::move(closed.error()));

    bool updated = false;
    for (int pass = 0; pass < kEpochPassesPerSync; ++pass) {
      auto step = read_epoch(engine_, id_, summary_);
      if (!step) return unexpected(std::move(step.error()));
      if (auto closed = closed_here(); !closed || *closed) return closed ? Status<EngineError>{} : unexpected(std::move(closed.error()));
      // gate_ lives in the Walk, so it persists across every pass of this walk.
      if (auto r = requeue_closure(engine_, id_, summary_, gate_); !r) return r;
      if (auto r = save_and_post(); !r) return r;
      // A pass that set the conversation aside ends its walk: what follows would load a group that
      // is gone and undo the close.
      const auto* now_conv = find_conversation(engine_.records(), id_);
      if (!now_conv || now_conv->retired) return {};

      // Advanced and Partial read on in the next pass, and Undecided counts the conversation as
      // waiting and stops.
      if (*step == EpochStep::Advanced || *step == EpochStep::Partial) continue;
      if (*step == EpochStep::Undecided) {
        ++summary_.waiting;
        break;
      }
      // Any other step may lead to one key update per walk. After the update, the next pass reads
      // the new epoch, and the loop stops once it stops advancing.
      if (updated) break;
      auto due = key_update_due(engine_, id_);
      if (!due) return unexpected(std::move(due.error()));
      if (!*due) break;
      if (auto r = commit_key_update(engine_, id_); !r) return r;
      if (auto r = save_and_post(); !r) return r;
      updated = true;
    }

    // The last settle's changes are not saved here; the caller's next save_state persists them.
    if (auto r = finish_previous_epoch(engine_, id_, summary_); !r) return r;
    auto last = settle_closures(engine_, id_);
    if (!last) return unexpected(std::move(last.error()));
    return {};
  }

 private:
  Status<EngineError> save() {
    if (auto r = save_state(engine_); !r) return r;
    // The snapshot moves with every save, so a restore after failure matches the records a reload
    // brings back.
    if (at_save_) *at_save_ = SummaryAtSave::of(summary_);
    return {};
  }

  Status<EngineError> save_and_post() {
    if (auto r = save(); !r) return r;
    // Posting faults go into summary_.faults; only an error returned by the call fails the walk.
    auto posted = confirm_own_posts(engine_, summary_.faults);
    if (!posted) return unexpected(std::move(posted.error()));
    summary_.posted += *posted;
    return {};
  }

  // Settles closures; when this conversation closed itself, saves and posts, and says so.
  Result<bool, EngineError> closed_here() {
    auto settled = settle_closures(engine_, id_);
    if (!settled) return unexpected(std::move(settled.error()));
    if (!settled->closed_here) return false;
    if (auto r = save_and_post(); !r) return unexpected(std::move(r.error()));
    return true;
  }

  Engine& engine_;
  Bytes id_;
  SyncSummary& summary_;
  SummaryAtSave* at_save_;
  RequeueGate gate_;
};

}  // namespace

// Returns success at once when there is no previous epoch. Otherwise it decodes that epoch's
// messages bounded by the lower of the two current slots and by epoch_read_floor.
Status<EngineError> finish_previous_epoch(Engine& engine, BytesView id, SyncSummary& summary) {
  const auto* conv = find_conversation(engine.records(), id);
  if (!conv) return unexpected(EngineError::not_found("conversation"));
  if (!conv->previous) return {};
  auto one = chain::current_slot(engine.ledger());
  if (!one) return unexpected(EngineError(std::move(one.error())));
  auto two = chain::current_slot(engine.second_source());
  if (!two) return unexpected(EngineError(std::move(two.error())));
  auto group = load_group(engine.storage(), id);
  if (!group) return unexpected(std::move(group.error()));
  auto context = make_context(engine);
  if (!context) return unexpected(std::move(context.error()));
  const std::uint64_t floor = epoch_read_floor(*conv);
  auto& records = engine.records();
  auto* target = find_conversation(records, id);
  const WalletPair wallets{records.wallet, target->peer};
  auto read = decode_epoch_messages(*context, *group, *target, wallets, records.messages, std::min(*one, *two), floor,
                                    summary);
  if (!read) return unexpected(std::move(read.error()));
  return {};
}

Status<EngineError> sync_conversation(Engine& engine, BytesView id, SyncSummary& summary, SummaryAtSave* at_save) {
  return Walk(engine, id, summary, at_save).run();
}

Result<SyncSummary, EngineError> sync_profile(Engine& engine) {
  reset_give_up_marks(engine);
  SyncSummary summary;
  auto fail = [&](EngineError e) -> Result<SyncSummary, EngineError> {
    if (auto r = reload_state(engine); !r) return unexpected(std::move(r.error()));
    return unexpected(std::move(e));
  };
  auto post = [&]() -> Status<EngineError> {
    auto posted = confirm_own_posts(engine, summary.faults);
    if (!posted) return unexpected(std::move(posted.error()));
    summary.posted += *posted;
    return {};
  };

  // Posting runs first, before the clock is read, so commits queued by an earlier run go out even
  // if a later step fails.
  if (auto r = post(); !r) return fail(std::move(r.error()));
  auto now = now_seconds(engine.clock());
  if (!now) return fail(std::move(now.error()));
  // Upkeep runs only when package records exist; with none, nothing is published here.
  if (!engine.records().packages.empty()) {
    if (auto r = upkeep(engine, *now); !r) return fail(std::move(r.error()));
  }
  if (auto r = save_state(engine); !r) return fail(std::move(r.error()));
  if (auto r = post(); !r) return fail(std::move(r.error()));
  if (auto r = read_inbox(engine, summary); !r) return fail(std::move(r.error()));
  if (auto r = save_state(engine); !r) return fail(std::move(r.error()));

  for (const auto& id : active_conversation_ids(engine.records())) {
    // Saving right before the snapshot makes a reload return exactly to this point if the
    // conversation fails.
    if (auto r = save_state(engine); !r) return fail(std::move(r.error()));
    auto at_save = SummaryAtSave::of(summary);
    auto r = sync_conversation(engine, id, summary, &at_save);
    if (r) continue;
    // A store error ends the whole sync. Any other error reloads the state, restores the counters
    // and requests, and records a fault tagged with the id, and the loop goes on.
    if (r.error().kind() == EngineError::Kind::Store) return fail(std::move(r.error()));
    if (auto back = reload_state(engine); !back) return unexpected(std::move(back.error()));
    at_save.restore(summary);
    summary.faults.push_back({std::move(r.error()), id});
  }
  // A failure of this final save returns without reloading the state.
  if (auto r = save_state(engine); !r) return unexpected(std::move(r.error()));
  return summary;
}

}  // namespace tessary::engine
