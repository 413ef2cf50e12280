#pragma once
// How one message post of an epoch window becomes a stored message, and the reading of the previous
// epoch's window until its close.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "chain/ledger.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "engine/group_ops.hpp"
#include "mls/group.hpp"
#include "store/records.hpp"

namespace tessary::engine {

// The leaves that the commit ending a window removes, and that commit's slot: a removed member's
// messages count only up to it.
struct RemovalRule {
  std::span<const std::uint32_t> removed;
  std::uint64_t slot = 0;
};

// What a window's reading looks posts up in: this device's post digests, the messages they carry and
// the positions already stored for the conversation. Built once per reading, so a post costs no scan
// of the records.
class WindowIndex {
 public:
  WindowIndex(const std::vector<store::MsgRec>& messages, const store::ConvRec& conversation);
  bool own_post(const ByteArray<32>& digest) const { return own_.contains(digest); }
  bool stored(const store::Pos& pos) const { return stored_.contains(pos); }
  void add(const store::Pos& pos) { stored_.insert(pos); }
  // A copy of this device's post met at `pos`: its message stands at the earliest copy, which is the
  // one the peer reads (a later copy no longer decrypts there).
  void place_own(const ByteArray<32>& digest, const store::Pos& pos, std::vector<store::MsgRec>& messages);

 private:
  std::set<ByteArray<32>> own_;
  std::map<ByteArray<32>, std::size_t> sent_;  // digest to its message's place in the records
  std::set<store::Pos> stored_;
};

// Appends at most one message and counts it in `received`. A post that cannot be read as a message
// of the window leaves no trace, so reading it again is harmless.
Status<EngineError> read_epoch_message(OperationContext& ctx, mls::Group& group, store::ConvRec& conversation,
                                       const WalletPair& wallets, std::vector<store::MsgRec>& messages,
                                       WindowIndex& index, const chain::LedgerPost& post, BytesView body,
                                       const std::optional<RemovalRule>& removal, SyncSummary& summary);

// Reads the previous epoch's window up to `current`, `floor` and what both sources have listed.
// Done when the conversation has no previous epoch any more or the window is read through its close.
Result<bool, EngineError> decode_epoch_messages(OperationContext& ctx, mls::Group& group,
                                                store::ConvRec& conversation, const WalletPair& wallets,
                                                std::vector<store::MsgRec>& messages, std::uint64_t current,
                                                std::uint64_t floor, SyncSummary& summary);

// The peer was heard in `epoch` at `slot`. Only a verified message may clear a renewal mark: a
// device its owner revoked must not hide the peer's renewal.
void heard_from_peer(store::ConvRec& conversation, std::uint64_t slot, std::uint64_t epoch, bool verified);

// The candidate when both sources listed through it, it lies within the bound and not before the
// cursor; otherwise the cursor.
std::optional<store::Pos> advance_cursor(const std::optional<store::Pos>& cursor,
                                         const std::optional<store::Pos>& candidate, std::uint64_t bound);

}  // namespace tessary::engine
