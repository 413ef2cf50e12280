#pragma once
// Single-object reads of the chain: the finalized slot, a slot's block time and one transaction
// turned into the posts it carries at a tag. Nothing the node says is taken unchecked: the
// transaction must be the one asked for and its first signature must verify under its fee payer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "chain/chain_client.hpp"
#include "chain/ledger.hpp"

namespace tessary::chain {

LedgerError ledger_malformed(std::string text);

// A JSON integer that fits u64; floats, negatives and other types are none.
std::optional<std::uint64_t> json_u64(const nlohmann::json& v);

// The value at a JSON pointer, or null when the path does not resolve. Never throws.
const nlohmann::json* json_at(const nlohmann::json& doc, const char* pointer);

Result<std::uint64_t, LedgerError> rpc_current_slot(ChainClient& c);
Result<std::optional<std::int64_t>, LedgerError> rpc_block_time(ChainClient& c, std::uint64_t slot);
// None when the node has no transaction for the signature at finalized.
Result<std::optional<std::vector<LedgerPost>>, LedgerError> read_transaction(ChainClient& c, const Address& tag,
                                                                             const Signature& signature,
                                                                             std::optional<std::uint64_t> expected_slot);
Result<FetchResult, LedgerError> rpc_fetch_transaction(ChainClient& c, const Address& tag, const Signature& signature);

}  // namespace tessary::chain
