/*
 * Asks both read sources the same ledger question and merges the answers. Block times must match.
 * Tag listings are joined on (signature, instruction) and trimmed to the slots both sources fully
 * covered. A single transaction falls back to source two when source one's answer is missing or
 * too new. Inbox signatures are unioned, trimmed and ordered newest first. A failed read of a
 * required source ends the call with that source's error.
 */
#include "engine/reads.hpp"

#include <algorithm>
#include <map>

namespace tessary::engine {

using chain::FetchResult;
using chain::LedgerPost;

namespace {

EngineError ledger_error(chain::LedgerError e) { return EngineError(std::move(e)); }

bool by_position(const LedgerPost& a, const LedgerPost& b) { return a.pos < b.pos; }

}  // namespace

Result<std::optional<std::uint64_t>, EngineError> block_time_of_slot(OperationContext& context, std::uint64_t slot) {
  auto one = context.ledger.get_block_time(slot);
  if (!one) return unexpected(ledger_error(one.error()));
  auto two = context.second_source.get_block_time(slot);
  if (!two) return unexpected(ledger_error(two.error()));
  // Both sources are asked before this check, and a missing time from either one yields none
  // before the two times are compared.
  if (!*one || !*two) return std::nullopt;
  if (**one != **two) return unexpected(EngineError::disagree("two block times for one slot"));
  if (**one < 0) return std::nullopt;
  return static_cast<std::uint64_t>(**one);
}

Result<TagListing, EngineError> list_tag_posts(OperationContext& context, const chain::Address& tag,
                                               const std::optional<store::Pos>& cursor) {
  auto one = context.ledger.list_posts_at_tag(tag, cursor, kTagPageSize);
  if (!one) return unexpected(ledger_error(one.error()));
  auto two = context.second_source.list_posts_at_tag(tag, cursor, kTagPageSize);
  if (!two) return unexpected(ledger_error(two.error()));

  TagListing out;
  // A page that stopped early always carries a cursor covering its last slot.
  auto stop = [](const chain::TagPage& p) { return p.cursor ? p.cursor->slot : 0; };
  // complete_through stays unbounded only when neither page stopped early. Example: source one
  // stopped at slot 120 and source two at 90, so the listing is complete through 90 and source
  // one's posts at 91 to 120 are dropped below, to be read again from the cursor.
  if (one->more && two->more) {
    out.complete_through = std::min(stop(*one), stop(*two));
  } else if (one->more) {
    out.complete_through = stop(*one);
  } else if (two->more) {
    out.complete_through = stop(*two);
  }
  // The cursor is the earlier of the two, and it is set only when both pages returned one.
  if (one->cursor && two->cursor) out.cursor = std::min(*one->cursor, *two->cursor);

  // Source one's posts by (signature, instruction), to pair source two's copies with them.
  std::map<std::pair<chain::Signature, std::uint16_t>, std::size_t> seen;
  for (std::size_t i = 0; i < one->posts.size(); ++i) {
    seen.emplace(std::make_pair(one->posts[i].pos.signature, one->posts[i].pos.instruction), i);
  }
  out.posts = std::move(one->posts);
  for (auto& p : two->posts) {
    auto it = seen.find({p.pos.signature, p.pos.instruction});
    if (it == seen.end()) {
      out.posts.push_back(std::move(p));
      continue;
    }
    const auto& mine = out.posts[it->second];
    // A post that only source two saw is kept; a post both saw must agree on slot and data.
    if (mine.pos.slot != p.pos.slot || mine.data != p.data) {
      return unexpected(EngineError::disagree("one transaction reported two ways"));
    }
  }
  std::erase_if(out.posts, [&](const LedgerPost& p) { return p.pos.slot > out.complete_through; });
  std::stable_sort(out.posts.begin(), out.posts.end(), by_position);
  return out;
}

Result<FetchResult, EngineError> fetch_tag_transaction(OperationContext& context, const chain::Address& tag,
                                                       const chain::Signature& signature, std::uint64_t horizon) {
  auto one = context.ledger.fetch_transaction(tag, signature);
  const bool one_found = one && one->kind == FetchResult::Kind::Found;
  // Source one alone settles a Found result whose first post lies below the horizon; with
  // kNoHorizon, that is any Found result whose first slot is below UINT64_MAX.
  if (one_found && (one->posts.empty() || one->posts.front().pos.slot < horizon)) return std::move(*one);

  auto two = context.second_source.fetch_transaction(tag, signature);
  if (!two) {
    if (one_found) return std::move(*one);
    return unexpected(ledger_error(two.error()));
  }
  // Source two's Found answer is preferred to source one's when source one's first post lay at or
  // above the horizon.
  if (two->kind == FetchResult::Kind::Found) return std::move(*two);
  if (one_found) return std::move(*one);
  if (!one) return unexpected(ledger_error(one.error()));
  // Unknown needs both sources to say so; any other mix of non-Found answers is reported as
  // pending.
  if (one->kind == FetchResult::Kind::Unknown && two->kind == FetchResult::Kind::Unknown) {
    return FetchResult::unknown();
  }
  return FetchResult::pending();
}

Result<std::vector<chain::TagSignature>, EngineError> inbox_transactions(OperationContext& context,
                                                                         const chain::Address& tag,
                                                                         std::uint64_t limit, std::uint64_t through) {
  auto one = context.ledger.list_signatures_at_tag(tag, limit);
  if (!one) return unexpected(ledger_error(one.error()));
  auto two = context.second_source.list_signatures_at_tag(tag, limit);
  if (!two) return unexpected(ledger_error(two.error()));

  auto out = std::move(*one);
  std::vector<chain::Signature> known;
  known.reserve(out.size());
  for (const auto& e : out) known.push_back(e.signature);
  std::sort(known.begin(), known.end());
  for (auto& e : *two) {
    // Signatures that only source two listed are added; each source returns at most `limit`, so
    // the merge can hold up to twice that before the trim below.
    if (!std::binary_search(known.begin(), known.end(), e.signature)) out.push_back(e);
  }
  std::erase_if(out, [&](const chain::TagSignature& e) { return e.slot > through; });
  std::stable_sort(out.begin(), out.end(), [](const chain::TagSignature& a, const chain::TagSignature& b) {
    return a.slot != b.slot ? a.slot > b.slot : a.signature > b.signature;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace tessary::engine
