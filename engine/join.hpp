#pragma once
// Joining a conversation from an invitation that a knock at the inbox points to.
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "chain/identity.hpp"
#include "chain/ledger.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "mls/group.hpp"
#include "store/library_storage.hpp"
#include "store/records.hpp"

namespace tessary::engine {

// Tries counted against one invitation before it is given up.
inline constexpr std::uint32_t kInvitationTries = 3;
// Once a knock is this many slots old, an unserved blob counts as a try.
inline constexpr std::uint64_t kKnockAgeCounted = 750;

// true: the post is handled, whatever became of it. false: the budget is below the invitation's
// chunk count and nothing changed. Only Store errors are returned; the rest become faults.
Result<bool, EngineError> join_invitation(OperationContext& context, Engine& engine, const chain::LedgerPost& post,
                                          std::uint32_t attempts, std::uint64_t now, std::uint64_t s,
                                          std::uint64_t& budget, SyncSummary& summary);

// The group joined from a Welcome (an MLSMessage) with this device's key package, stored in
// `storage`. The used package's private half goes unless it is last-resort.
Result<mls::Group, core::CoreError> join_from_welcome(store::LibraryStorage& storage, BytesView welcome,
                                                      const mls::RatchetTree& tree, BytesView device_private);

struct JoinedKeys {
  std::optional<chain::IdentityRecord> record;
  store::Bytes32 tag{};
  store::Bytes32 wire{};
};
Result<JoinedKeys, core::CoreError> joined_epoch_keys(const mls::Group& group,
                                                      std::optional<chain::IdentityRecord> record);

std::vector<store::Bytes32> other_wallets(const std::vector<store::Bytes32>& wallets, const store::Bytes32& own);
bool conversation_exists(const store::Records& records, BytesView id);

}  // namespace tessary::engine
