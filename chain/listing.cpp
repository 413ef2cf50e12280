/*
 * Reads the posts at a tag from the node in chain order and returns them with a cursor for the
 * next call. read_tag_page pages getSignaturesForAddress newest first down to the cursor's slot.
 * It keeps finalized, successful signatures after the cursor, sorts them oldest first, reads each
 * through read_transaction and stops only where the slot changes. finish drops posts at or before
 * the given cursor and orders the rest by position. rpc_list_signatures_at_tag uses the same
 * paging to return the newest signatures without reading any transaction.
 */
#include "chain/listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "chain/chain_reads.hpp"
#include "chain/solana_codec.hpp"

namespace tessary::chain {
namespace {

using nlohmann::json;

// An instruction index meaning the cursor stands after a whole transaction; any other value points
// inside one, so that transaction is read again and finish trims its earlier posts.
constexpr std::uint16_t kWholeTransaction = 0xFFFF;

struct Listed {
  Signature signature{};
  std::uint64_t slot = 0;
};

// Slot first, then signature: the order transactions are read in and the order the cursor filter
// compares in.
bool listed_before(const Listed& a, const Listed& b) {
  if (a.slot != b.slot) return a.slot < b.slot;
  return a.signature < b.signature;
}

// The last place in a slot: with an all-0xFF signature and the whole-transaction mark, no entry of
// this slot sorts after it, so the next call's cursor filter drops the whole slot.
Pos end_of_slot(std::uint64_t slot) {
  Pos p;
  p.slot = slot;
  p.signature.fill(0xFF);
  p.instruction = kWholeTransaction;
  return p;
}

// Asks for up to `limit` finalized signatures at the tag, newest first, starting below the
// signature text in `before` when given.
Result<json, LedgerError> request_page(ChainClient& c, const Address& tag, std::uint64_t limit,
                                       const std::optional<std::string>& before) {
  json config = json::object({{"commitment", "finalized"}, {"limit", limit}});
  if (before) config["before"] = *before;
  auto result = c.transport->call("getSignaturesForAddress", json::array({address_text(tag), config}));
  if (!result) return unexpected(rpc_error_to_ledger_error(result.error()));
  if (!result->is_array()) return unexpected(ledger_malformed("getSignaturesForAddress is not a list"));
  return std::move(*result);
}

// The entry's signature text and slot, checked.
Result<std::pair<const std::string*, std::uint64_t>, LedgerError> entry_fields(const json& entry) {
  const json* sig = entry.is_object() ? json_at(entry, "/signature") : nullptr;
  if (sig == nullptr || !sig->is_string()) return unexpected(ledger_malformed("signature entry has no signature"));
  const json* slot = json_at(entry, "/slot");
  const auto value = slot == nullptr ? std::nullopt : json_u64(*slot);
  if (!value) return unexpected(ledger_malformed("signature entry has no slot"));
  // The pointer refers into `entry`, so it is valid only while the page it came from lives.
  return std::pair{&sig->get_ref<const std::string&>(), *value};
}

// An entry without confirmationStatus counts as finalized; only a status string other than
// finalized excludes it.
bool not_finalized(const json& entry) {
  const auto s = entry.find("confirmationStatus");
  return s != entry.end() && s->is_string() && *s != "finalized";
}

// A missing or null err means the transaction succeeded.
bool failed(const json& entry) {
  const auto e = entry.find("err");
  return e != entry.end() && !e->is_null();
}

// Drops posts at or before the given cursor, such as the earlier posts of a transaction read again
// because the cursor pointed inside it.
TagPage finish(std::vector<LedgerPost> posts, const std::optional<Pos>& given, std::optional<Pos> cursor, bool more) {
  if (given) {
    std::erase_if(posts, [&](const LedgerPost& p) { return !(p.pos > *given); });
  }
  std::stable_sort(posts.begin(), posts.end(), [](const LedgerPost& a, const LedgerPost& b) { return a.pos < b.pos; });
  return TagPage{std::move(cursor), std::move(posts), more};
}

}  // namespace

Result<TagPage, LedgerError> read_tag_page(ChainClient& c, const Address& tag, const std::optional<Pos>& cursor,
                                           std::uint64_t limit, bool partial) {
  // A page limit of zero is raised to one so each request can return something.
  const std::uint64_t page_limit = std::max<std::uint64_t>(c.page_limit, 1);
  std::vector<Listed> listed;
  std::optional<Listed> newest;
  std::uint64_t count = 0;
  std::optional<std::string> before;

  for (;;) {
    auto page = request_page(c, tag, page_limit, before);
    if (!page) return unexpected(page.error());
    bool reached_cursor = false;
    std::optional<std::string> last_text;
    for (const auto& entry : *page) {
      auto fields = entry_fields(entry);
      if (!fields) return unexpected(fields.error());
      const auto [text, slot] = *fields;
      last_text = *text;
      // Seeing an entry below the cursor's slot means paging has gone back far enough, but the
      // rest of this page is still scanned.
      if (cursor && slot < cursor->slot) {
        reached_cursor = true;
        continue;
      }
      // Every entry at or above the cursor's slot counts, finalized or not, so a flood of entries
      // is refused rather than read.
      if (++count > c.max_listed) {
        return unexpected(LedgerError::unavailable(fmt::format(
            "more than {} transactions listed at one tag since the last read; read refused", c.max_listed)));
      }
      // Entries not yet finalized are left for a later call and do not move the cursor.
      if (not_finalized(entry)) continue;
      auto signature = parse_signature(*text);
      if (!signature) return unexpected(ledger_malformed("signature entry: " + signature.error()));
      const Listed item{*signature, slot};
      // Failed transactions still move the cursor forward through `newest`, but they carry no
      // posts to read.
      if (!newest || listed_before(*newest, item)) newest = item;
      if (failed(entry)) continue;
      listed.push_back(item);
    }
    // An empty or short page means the list has ended.
    if (page->empty() || reached_cursor || page->size() < page_limit) break;
    // If the last signature equals the one paged before, the next request would return this page
    // again forever.
    if (before && last_text == before) return unexpected(ledger_malformed("getSignaturesForAddress did not advance"));
    before = last_text;
  }

  // Keeps entries strictly after the cursor. The cursor's own transaction stays only when the
  // cursor points inside it, for example at instruction 2, so its later posts are read.
  if (cursor) {
    const Listed at{cursor->signature, cursor->slot};
    const bool reread = cursor->instruction != kWholeTransaction;
    std::erase_if(listed, [&](const Listed& l) {
      const bool equal = l.slot == at.slot && l.signature == at.signature;
      return !(listed_before(at, l) || (equal && reread));
    });
  }
  std::stable_sort(listed.begin(), listed.end(), listed_before);

  std::vector<LedgerPost> posts;
  std::uint64_t fetched = 0;
  std::optional<std::uint64_t> complete_through;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Listed& entry = listed[i];
    // At each slot change the previous slot is fully read. The limit counts transactions and is
    // checked only here, so a slot is never split: with limit 2 and slots 5,5,5,7, all three
    // slot-5 transactions are read and the call returns with the cursor at the end of slot 5.
    if (i > 0 && entry.slot != listed[i - 1].slot) {
      complete_through = listed[i - 1].slot;
      if (fetched >= limit) return finish(std::move(posts), cursor, end_of_slot(*complete_through), true);
    }
    auto read = read_transaction(c, tag, entry.signature, entry.slot);
    std::optional<LedgerError> failure;
    if (!read) {
      failure = read.error();
    } else if (!*read) {
      failure = LedgerError::unavailable("a listed transaction is not available at finalized");
    }
    // With partial, a failed read drops the posts of the unfinished slot and returns the complete
    // slots, so the next call starts at that slot again. Without partial, or before any slot is
    // complete, the error is returned.
    if (failure) {
      if (!partial || !complete_through) return unexpected(*failure);
      const std::uint64_t through = *complete_through;
      std::erase_if(posts, [through](const LedgerPost& p) { return p.pos.slot > through; });
      return finish(std::move(posts), cursor, end_of_slot(through), true);
    }
    for (auto& p : **read) posts.push_back(std::move(p));
    ++fetched;
  }

  // After everything is read, the cursor moves to the newest finalized transaction seen, failed
  // ones included, but never behind the given cursor; with nothing seen it stays as given.
  std::optional<Pos> next = cursor;
  if (newest) {
    const Pos at_newest{newest->slot, newest->signature, kWholeTransaction};
    next = cursor ? std::max(*cursor, at_newest) : at_newest;
  }
  return finish(std::move(posts), cursor, next, false);
}

Result<TagPage, LedgerError> rpc_list_posts_at_tag(ChainClient& c, const Address& tag,
                                                   const std::optional<Pos>& cursor, std::uint64_t limit) {
  return read_tag_page(c, tag, cursor, limit, true);
}

Result<std::vector<TagSignature>, LedgerError> rpc_list_signatures_at_tag(ChainClient& c, const Address& tag,
                                                                          std::uint64_t n) {
  // n counts every entry examined, failed and unfinalized ones too, so fewer than n signatures can
  // come back.
  std::vector<TagSignature> out;
  std::uint64_t examined = 0;
  std::optional<std::string> before;
  while (examined < n) {
    // Each request asks only for what is still needed: with n 250 and page_limit 100 it asks for
    // 100, 100, then 50.
    const std::uint64_t page_limit = std::min(n - examined, std::max<std::uint64_t>(c.page_limit, 1));
    auto page = request_page(c, tag, page_limit, before);
    if (!page) return unexpected(page.error());
    std::optional<std::string> last_text;
    for (const auto& entry : *page) {
      auto fields = entry_fields(entry);
      if (!fields) return unexpected(fields.error());
      const auto [text, slot] = *fields;
      last_text = *text;
      // If a page holds more entries than were asked for, the extras are passed over, so the count
      // never exceeds n.
      if (examined >= n) continue;
      ++examined;
      if (failed(entry) || not_finalized(entry)) continue;
      auto signature = parse_signature(*text);
      if (!signature) return unexpected(ledger_malformed("signature entry: " + signature.error()));
      out.push_back(TagSignature{*signature, slot});
    }
    // Unlike read_tag_page, a page that does not advance ends the list instead of failing.
    if (page->empty() || page->size() < page_limit || (before && last_text == before)) break;
    before = last_text;
  }
  return out;
}

}  // namespace tessary::chain
