// Answers of the RPC back ends until the chain client defines them; that work removes this file.
// No RpcLedger or ChainClient can be made before then, so these are never reached in practice.
#include "chain/identity.hpp"
#include "chain/ledger.hpp"

namespace tessary::chain {
namespace {

LedgerError not_built() { return LedgerError::unavailable("the RPC ledger is not built in yet"); }

}  // namespace

Result<std::uint64_t, LedgerError> rpc_current_slot(RpcLedger&) { return unexpected(not_built()); }
Result<std::optional<std::int64_t>, LedgerError> rpc_block_time(RpcLedger&, std::uint64_t) {
  return unexpected(not_built());
}
Result<std::uint64_t, LedgerError> rpc_post_room(RpcLedger&) { return unexpected(not_built()); }
Result<PostReceipt, LedgerError> rpc_post(RpcLedger&, const std::vector<PostInstruction>&) {
  return unexpected(not_built());
}
Result<TagPage, LedgerError> rpc_list_posts_at_tag(RpcLedger&, const Address&, const std::optional<Pos>&,
                                                   std::uint64_t) {
  return unexpected(not_built());
}
Result<FetchResult, LedgerError> rpc_fetch_transaction(RpcLedger&, const Address&, const Signature&) {
  return unexpected(not_built());
}
Result<std::vector<TagSignature>, LedgerError> rpc_list_signatures_at_tag(RpcLedger&, const Address&,
                                                                          std::uint64_t) {
  return unexpected(not_built());
}
void reset_rpc_round(RpcLedger&) {}
void reset_rpc_round(ChainClient&) {}

Result<std::optional<IdentityRecord>, IdentityError> chain_read_identity_record(ChainClient&, const Address&) {
  return unexpected(IdentityError::unavailable("the chain identity source is not built in yet"));
}

}  // namespace tessary::chain
