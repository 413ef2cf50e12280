// The ledger operations of a LedgerHandle that holds an RpcLedger: each is the chain client's own
// operation on the client inside, with the ledger's fee payer where one is needed.
#include "chain/chain_client.hpp"
#include "chain/chain_reads.hpp"
#include "chain/ledger.hpp"
#include "chain/listing.hpp"
#include "chain/posting.hpp"

namespace tessary::chain {

Result<std::uint64_t, LedgerError> rpc_current_slot(RpcLedger& l) { return rpc_current_slot(l.client); }

Result<std::optional<std::int64_t>, LedgerError> rpc_block_time(RpcLedger& l, std::uint64_t slot) {
  return rpc_block_time(l.client, slot);
}

Result<std::uint64_t, LedgerError> rpc_post_room(RpcLedger& l) { return rpc_post_room(l.client, l.payer.public_key()); }

Result<PostReceipt, LedgerError> rpc_post(RpcLedger& l, const std::vector<PostInstruction>& instructions) {
  return rpc_post(l.client, l.payer, instructions);
}

Result<TagPage, LedgerError> rpc_list_posts_at_tag(RpcLedger& l, const Address& tag, const std::optional<Pos>& cursor,
                                                   std::uint64_t limit) {
  return rpc_list_posts_at_tag(l.client, tag, cursor, limit);
}

Result<FetchResult, LedgerError> rpc_fetch_transaction(RpcLedger& l, const Address& tag, const Signature& signature) {
  return rpc_fetch_transaction(l.client, tag, signature);
}

Result<std::vector<TagSignature>, LedgerError> rpc_list_signatures_at_tag(RpcLedger& l, const Address& tag,
                                                                          std::uint64_t limit) {
  return rpc_list_signatures_at_tag(l.client, tag, limit);
}

}  // namespace tessary::chain
