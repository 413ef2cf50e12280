#pragma once
// Writing to the chain: posts as one transaction of the post program, paid and signed by the fee
// payer, and the shared send-and-wait that only counts a transaction once it is finalized.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "chain/chain_client.hpp"
#include "chain/ledger.hpp"
#include "chain/rpc.hpp"

namespace tessary::chain {

struct SignatureStatus {
  std::uint64_t slot = 0;
  bool finalized = false;
  std::optional<nlohmann::json> err;  // present and not null: the transaction failed
  bool operator==(const SignatureStatus&) const = default;
};

Result<Address, LedgerError> latest_blockhash(ChainClient& c);
Result<nlohmann::json, RpcError> send_transaction(ChainClient& c, BytesView transaction);
// None when the node has no status for the signature.
Result<std::optional<SignatureStatus>, LedgerError> signature_status(ChainClient& c, const Signature& signature,
                                                                    bool search_history);
Result<PostReceipt, LedgerError> send_and_confirm(ChainClient& c, BytesView transaction, const Signature& expected);

// A legacy transaction when it fits, else v1 where the client allows it.
Result<PostReceipt, LedgerError> rpc_post(ChainClient& c, const crypto::PayerKeypair& payer,
                                          const std::vector<PostInstruction>& instructions);
// The most data bytes one post with one tag can carry; no network call.
std::uint64_t rpc_post_room(const ChainClient& c, const Address& payer);

}  // namespace tessary::chain
