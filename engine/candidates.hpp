#pragma once
// Judging one commit post of the current epoch: this device's own pending commit, a readable and
// acceptable commit of either wallet, one that cannot be judged yet, or one that can never win.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "engine/group_ops.hpp"
#include "mls/group.hpp"
#include "store/records.hpp"

namespace tessary::engine {

// The group may change: processing moves its ratchets, and an own commit judged invalid at its
// landing time is cleared, unless an earlier copy of it among the candidates is Own or may still
// be; `cleared` then takes the lifetime error that cleared it. Nothing is merged here.
Result<store::CandStatus, EngineError> handle_commit_candidate(OperationContext& ctx, mls::Group& group,
                                                               const store::ConvRec& conversation,
                                                               const WalletPair& wallets, std::uint64_t slot,
                                                               BytesView data, std::vector<std::uint64_t> unknown,
                                                               std::uint64_t current,
                                                               std::optional<core::CoreError>* cleared = nullptr);

// After the commit the group holds at most one device of each wallet of the pair and none of any
// other wallet; the committer's new leaf must be its own device.
bool commit_acceptable(const mls::StagedCommit& staged, const CredentialIdentity& committer,
                       const WalletPair& wallets, const std::vector<std::pair<std::uint32_t, ByteArray<32>>>& members);

store::CandStatus unresolved_candidate(BytesView data);

}  // namespace tessary::engine
