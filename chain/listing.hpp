#pragma once
// Listing at a tag: page back through the signatures from the newest down to the cursor, then read
// the listed transactions oldest first, cutting only at slot boundaries so a later call resumes
// exactly where this one ended.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "chain/chain_client.hpp"
#include "chain/ledger.hpp"

namespace tessary::chain {

Result<TagPage, LedgerError> read_tag_page(ChainClient& c, const Address& tag, const std::optional<Pos>& cursor,
                                           std::uint64_t limit, bool partial);
Result<TagPage, LedgerError> rpc_list_posts_at_tag(ChainClient& c, const Address& tag,
                                                   const std::optional<Pos>& cursor, std::uint64_t limit);
// Newest first.
Result<std::vector<TagSignature>, LedgerError> rpc_list_signatures_at_tag(ChainClient& c, const Address& tag,
                                                                          std::uint64_t n);

}  // namespace tessary::chain
