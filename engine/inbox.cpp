/*
 * Reads this profile's inbox tag for new invitations and retries those left waiting. read_inbox
 * lists transactions newer than the stored cursor, opens each post as a knock in a first pass and
 * queues what opens on the retry list with the post cached; Passes then works the pending list and
 * the retry list under one fetch budget, handing posts to join_invitation. Afterwards both lists
 * are trimmed, the cursor advances to the last transaction fully examined, and requests over the
 * limit are deleted oldest first. Failures that do not end the read become faults in the summary.
 */
#include "engine/inbox.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/labels.hpp"
#include "engine/join.hpp"
#include "engine/knocks.hpp"
#include "engine/lookup.hpp"
#include "engine/reads.hpp"
#include "engine/requests.hpp"

namespace tessary::engine {
namespace {

void fault(SyncSummary& summary, EngineError e) { summary.faults.push_back({std::move(e), std::nullopt}); }

// The posts of a transaction at one instruction index, from the first pass's cache when it has them.
using InvitationCache = std::map<store::Pos, chain::LedgerPost>;

struct Passes {
  Engine& engine;
  OperationContext& context;
  SyncSummary& summary;
  store::Bytes32 tag;
  std::uint64_t now = 0;
  std::uint64_t s = 0;
  std::uint64_t budget = 0;
  // Once set, every later entry of either pass is kept untouched, so a join that is not handled or
  // a spent budget ends the work without losing entries.
  bool stop = false;

  // Hands each post at the entry's instruction index to joining. false: not handled, keep the entry.
  Result<bool, EngineError> join_at(const std::vector<chain::LedgerPost>& posts, const store::Pos& pos,
                                    std::uint32_t attempts, bool& found) {
    // Posts at other instructions of the transaction are skipped; if none match, true is returned
    // and the caller drops the entry.
    for (const auto& post : posts) {
      if (post.pos.instruction != pos.instruction) continue;
      found = true;
      auto handled = join_invitation(context, engine, post, attempts, now, s, budget, summary);
      if (!handled) return unexpected(std::move(handled.error()));
      // The first post that joining does not handle sets stop and returns false, so the entry is
      // kept.
      if (!*handled) {
        stop = true;
        return false;
      }
    }
    return true;
  }

  Status<EngineError> pending() {
    // The list is taken empty and rebuilt from the entries kept, so each entry is kept at most
    // once.
    auto waiting = std::exchange(engine.records().inbox_pending, {});
    for (const auto& k : waiting) {
      auto& kept = engine.records().inbox_pending;
      // An entry waits until kPendingSpacing slots past its last try; saturating_add keeps a
      // tried_at near the maximum from wrapping around to look due.
      if (budget == 0 || stop || s < saturating_add(k.tried_at, kPendingSpacing)) {
        kept.push_back(k);
        if (budget == 0) stop = true;
        continue;
      }
      --budget;
      auto posts = fetch_listed_transaction(context, tag, k.pos);
      if (!posts) {
        fault(summary, std::move(posts.error()));
        kept.push_back(k);
        continue;
      }
      bool found = false;
      auto handled = join_at(*posts, k.pos, k.attempts, found);
      if (!handled) return unexpected(std::move(handled.error()));
      // A knock whose transaction no longer holds a post at its index is dropped.
      if (!*handled) engine.records().inbox_pending.push_back(k);
    }
    return {};
  }

  Status<EngineError> retry(InvitationCache& cache) {
    auto waiting = std::exchange(engine.records().inbox_retry, {});
    for (const auto& entry : waiting) {
      const auto& [pos, attempts] = entry;
      if (stop || budget == 0) {
        engine.records().inbox_retry.push_back(entry);
        stop = true;
        continue;
      }
      std::vector<chain::LedgerPost> posts;
      // A post cached by the first pass is used without a fetch or budget, then erased, so each
      // cached post serves one entry.
      if (auto hit = cache.find(pos); hit != cache.end()) {
        posts.push_back(std::move(hit->second));
        cache.erase(hit);
      } else {
        --budget;
        auto fetched = fetch_listed_transaction(context, tag, pos);
        if (!fetched) {
          fault(summary, std::move(fetched.error()));
          engine.records().inbox_retry.push_back(entry);
          continue;
        }
        posts = std::move(*fetched);
      }
      bool found = false;
      auto handled = join_at(posts, pos, attempts, found);
      if (!handled) return unexpected(std::move(handled.error()));
      if (!*handled) engine.records().inbox_retry.push_back(entry);
    }
    return {};
  }
};

template <class T>
std::size_t trim_oldest(std::vector<T>& list, std::size_t kept) {
  if (list.size() <= kept) return 0;
  const std::size_t n = list.size() - kept;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

}  // namespace

Status<EngineError> read_inbox(Engine& engine, SyncSummary& summary) {
  auto now = now_seconds(engine.clock());
  if (!now) return unexpected(std::move(now.error()));
  auto made = make_context(engine);
  if (!made) return unexpected(std::move(made.error()));
  auto& context = *made;
  auto& records = engine.records();
  const auto& limits = engine.limits();
  const store::Bytes32 tag = core::inbox_tag(records.wallet);

  auto one = engine.ledger().current_slot();
  if (!one) {
    fault(summary, EngineError(std::move(one.error())));
    return {};
  }
  auto two = engine.second_source().current_slot();
  if (!two) {
    fault(summary, EngineError(std::move(two.error())));
    return {};
  }
  // The lower of the two sources' slots bounds the listing, the pending spacing and the cursor.
  const std::uint64_t s = std::min(*one, *two);

  auto listing = inbox_transactions(context, tag, limits.inbox_new_limit, s);
  if (!listing) {
    // A store error ends the sync; any other listing failure is a fault and the inbox is left for
    // the next sync.
    if (listing.error().kind() == EngineError::Kind::Store) return unexpected(std::move(listing.error()));
    fault(summary, std::move(listing.error()));
    return {};
  }
  auto fresh = listings_after_cursor(*listing, records.inbox_cursor);
  // Reaching the limit means some new transactions may lie beyond the listing, so a fault warns
  // and the read goes on.
  if (fresh.size() >= limits.inbox_new_limit) {
    fault(summary, EngineError::refused(fmt::format(
                       "more than {} new transactions at the inbox since the last sync; only the newest were read, "
                       "and a request under them may be missed",
                       limits.inbox_new_limit)));
  }
  // The walk runs in reverse listing order, and each break below leaves candidate at the
  // transaction before the failure.
  std::reverse(fresh.begin(), fresh.end());

  // First pass: keep what opens as a knock. It spends no budget: the listing bounds it.
  InvitationCache cache;
  std::optional<store::Pos> candidate;
  for (const auto& entry : fresh) {
    const store::Pos whole{entry.slot, entry.signature, kWholeTransaction};
    auto fetched = fetch_tag_transaction(context, tag, entry.signature, kNoHorizon);
    if (!fetched) {
      // A transaction that can never be served is faulted and passed over, letting the cursor move
      // past it; any other failure ends the walk there.
      const bool condemned = condemned_transaction(context, tag, entry.signature, fetched.error());
      fault(summary, std::move(fetched.error()));
      if (!condemned) break;
      candidate = whole;
      continue;
    }
    if (fetched->kind != chain::FetchResult::Kind::Found) {
      fault(summary, not_served_yet());
      break;
    }
    for (auto& post : fetched->posts) {
      auto opened = open_bundle(context, records, post.data);
      if (!opened) return unexpected(std::move(opened.error()));
      if (!*opened) continue;
      // Queued with zero attempts and cached, so the retry pass can join it without fetching
      // again.
      records.inbox_retry.emplace_back(post.pos, 0);
      cache.insert_or_assign(post.pos, std::move(post));
    }
    candidate = whole;
  }

  Passes passes{engine, context, summary, tag, *now, s, limits.inbox_fetch_budget};
  // Pending runs first, so older knocks take the budget before the retry list, where this sync's
  // knocks follow those of earlier syncs.
  if (auto r = passes.pending(); !r) return r;
  if (auto r = passes.retry(cache); !r) return r;

  // Trimming follows both passes, so entries kept by stop or a failed fetch count toward the
  // limits.
  if (const auto n = trim_oldest(records.inbox_retry, kRetryKept); n > 0) {
    fault(summary, EngineError::refused(fmt::format(
                       "{} invitations waiting to be read were given up: more than {} were waiting, and a request "
                       "among them may be missed",
                       n, kRetryKept)));
  }
  if (const auto n = trim_oldest(records.inbox_pending, kPendingKept); n > 0) {
    fault(summary, EngineError::refused(fmt::format(
                       "{} invitations whose bundles could not be read yet were given up: more than {} were "
                       "waiting, and a request among them may be missed",
                       n, kPendingKept)));
  }

  // The cursor never moves back, nor past a transaction that was not fully examined.
  if (candidate && candidate->slot <= s && (!records.inbox_cursor || *candidate >= *records.inbox_cursor)) {
    // A candidate at slot 105 with s at 100 leaves the cursor unchanged, so that transaction is
    // listed again.
    records.inbox_cursor = candidate;
  }

  const auto requests = static_cast<std::uint64_t>(std::count_if(
      records.conversations.begin(), records.conversations.end(),
      [](const store::ConvRec& c) { return c.state == store::ConvState::Request; }));
  // Requests beyond the limit are deleted oldest first, dropped from this summary's reported
  // requests, and counted in one fault; a failed deletion ends the sync.
  if (requests > limits.requests_waiting) {
    const auto n = requests - limits.requests_waiting;
    const auto ids = oldest_request_ids(records.conversations, n);
    for (const auto& id : ids) {
      if (auto r = delete_conversation(engine.storage(), records, id); !r) return r;
    }
    forget_reported_requests(summary, ids);
    fault(summary, EngineError::refused(
                       fmt::format("more than {} requests waiting; the {} oldest were dropped", limits.requests_waiting, n)));
  }
  return {};
}

}  // namespace tessary::engine
