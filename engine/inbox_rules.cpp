// The inbox reader's rules that hold apart from its passes: the cursor, the request bound, and
// when a transaction that no source can read is passed over.
#include <algorithm>

#include "engine/inbox.hpp"
#include "engine/reads.hpp"

namespace tessary::engine {
namespace {

// The refusals a ledger gives for bytes a transaction carries, as opposed to a node's trouble.
bool refuses_its_bytes(const chain::LedgerError& e) {
  // Only Malformed errors count, and only when the message is one of these four texts; every other
  // error, Unavailable included, is taken as a node's trouble and not the transaction's own bytes.
  if (e.kind != chain::LedgerErrorKind::Malformed) return false;
  const std::string_view m = e.message;
  return m.starts_with("transaction: ") || m == "the first signature does not verify under the fee payer" ||
         m.starts_with("instruction names a missing ") || m == "transaction has too many instructions";
}

// Fetches afresh from this one source: true only when the fetch fails with one of those refusals.
// A successful fetch, or any other error, means this source does not refuse it.
bool source_refuses(const chain::LedgerHandle& source, const store::Bytes32& tag, const chain::Signature& signature) {
  auto r = source.fetch_transaction(tag, signature);
  return !r && refuses_its_bytes(r.error());
}

}  // namespace

// Marked Unavailable, the kind that join.cpp's failed() does not count as a try.
EngineError not_served_yet() {
  return EngineError(chain::LedgerError::unavailable("a listed transaction is not served yet"));
}

// The error in hand must already be a refusal of the bytes. The second source is asked only when
// the first refuses, so a refusal from one source alone never condemns a transaction.
bool condemned_transaction(OperationContext& context, const store::Bytes32& tag, const chain::Signature& signature,
                           const EngineError& error) {
  const auto* ledger = error.ledger();
  if (!ledger || !refuses_its_bytes(*ledger)) return false;
  return source_refuses(context.ledger, tag, signature) && source_refuses(context.second_source, tag, signature);
}

// With no cursor, every entry is returned. Otherwise entries are ordered by slot and then by
// signature, and an entry at the cursor's own slot and signature stays only when the cursor names
// one instruction rather than the whole transaction. For example, with a cursor at {slot 10, sig
// S, instruction 2}, the entry (10, S) is kept; with 0xFFFF it is dropped; slot 9 is dropped and
// slot 11 is kept.
std::vector<chain::TagSignature> listings_after_cursor(const std::vector<chain::TagSignature>& entries,
                                                       const std::optional<store::Pos>& cursor) {
  if (!cursor) return entries;
  std::vector<chain::TagSignature> out;
  for (const auto& e : entries) {
    const bool after = e.slot != cursor->slot           ? e.slot > cursor->slot
                       : e.signature != cursor->signature ? e.signature > cursor->signature
                                                          : cursor->instruction != kWholeTransaction;
    if (after) out.push_back(e);
  }
  return out;
}

Result<std::vector<chain::LedgerPost>, EngineError> fetch_listed_transaction(OperationContext& context,
                                                                             const store::Bytes32& tag,
                                                                             const store::Pos& pos) {
  // A failing fetch passes its error on unchanged. A fetch that is answered but not Found becomes
  // not_served_yet.
  auto r = fetch_tag_transaction(context, tag, pos.signature, kNoHorizon);
  if (!r) return unexpected(std::move(r.error()));
  if (r->kind != chain::FetchResult::Kind::Found) return unexpected(not_served_yet());
  return std::move(r->posts);
}

// Conversations are walked in stored order and the first n in Request state are taken. Since the
// size check comes before the push, n = 0 returns none.
std::vector<Bytes> oldest_request_ids(const std::vector<store::ConvRec>& conversations, std::size_t n) {
  std::vector<Bytes> out;
  for (const auto& c : conversations) {
    if (out.size() == n) break;
    if (c.state == store::ConvState::Request) out.push_back(c.id);
  }
  return out;
}

void forget_reported_requests(SyncSummary& summary, const std::vector<Bytes>& ids) {
  // Removes every listed id from the summary's requests, repeated ones included.
  std::erase_if(summary.requests,
                [&](const Bytes& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
}

}  // namespace tessary::engine
