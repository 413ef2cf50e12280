/*
 * Wraps a LedgerHandle and answers each LedgerBackend call by calling the same method on it with
 * the same arguments, returning its result or error untouched. A test double derives from it and
 * overrides the calls it wants to alter. For the rest, and for a post it still lets through after
 * counting or refusing others, it reaches the wrapped source through the protected inner_.
 */
#pragma once
// A ledger back-end that passes every call on to another, so a test double overrides only the calls
// it changes.
#include <optional>
#include <utility>
#include <vector>

#include "chain/ledger.hpp"

namespace tessary::tools {

class ForwardingLedger : public chain::LedgerBackend {
 public:
  // The handle is moved in and kept for the wrapper's whole lifetime.
  explicit ForwardingLedger(chain::LedgerHandle inner) : inner_(std::move(inner)) {}

  Result<std::uint64_t, chain::LedgerError> current_slot() override { return inner_.current_slot(); }
  Result<std::optional<std::int64_t>, chain::LedgerError> get_block_time(std::uint64_t slot) override {
    return inner_.get_block_time(slot);
  }
  Result<std::uint64_t, chain::LedgerError> post_room() override { return inner_.post_room(); }
  Result<chain::PostReceipt, chain::LedgerError> post(const std::vector<chain::PostInstruction>& i) override {
    return inner_.post(i);
  }
  Result<chain::TagPage, chain::LedgerError> list_posts_at_tag(const chain::Address& tag,
                                                               const std::optional<chain::Pos>& cursor,
                                                               std::uint64_t limit) override {
    return inner_.list_posts_at_tag(tag, cursor, limit);
  }
  Result<chain::FetchResult, chain::LedgerError> fetch_transaction(const chain::Address& tag,
                                                                   const chain::Signature& signature) override {
    return inner_.fetch_transaction(tag, signature);
  }
  Result<std::vector<chain::TagSignature>, chain::LedgerError> list_signatures_at_tag(const chain::Address& tag,
                                                                                      std::uint64_t limit) override {
    return inner_.list_signatures_at_tag(tag, limit);
  }
  // Forwarded like the rest; the wrapper keeps no per-round state of its own.
  void reset_rpc_round() override { inner_.reset_rpc_round(); }

 protected:
  chain::LedgerHandle inner_;
};

}  // namespace tessary::tools
