#pragma once
// One in-process chain seen through two views, each a LedgerHandle, for the engine's dual-source
// reads. Posts through either view land on the chain; each view can be scripted to lag, hold back,
// fail or contradict the other.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "chain/ledger.hpp"

namespace tessary::tools {

enum class LedgerOp : std::uint8_t { CurrentSlot, BlockTime, PostRoom, Post, ListPosts, Fetch, ListSignatures, Reset };
inline constexpr std::size_t kLedgerOps = 8;

// One transaction of the chain.
struct FakeTransaction {
  chain::Signature signature{};
  std::uint64_t slot = 0;
  chain::Address signer{};
  std::vector<chain::PostInstruction> instructions;
};

// What one view answers. Every field may be changed between calls.
struct ViewScript {
  std::optional<std::uint64_t> slot;       // the view's current slot; none: the chain's
  // A transaction is served once its slot + delay is at most the view's current slot; none: never.
  std::optional<std::uint64_t> delay = 0;
  std::set<chain::Signature> pending;      // fetch answers Pending for these
  std::set<chain::Signature> hidden;       // neither listed nor known
  std::map<chain::Signature, chain::LedgerError> refused;  // fetch fails for these, listing still names them
  std::map<std::uint64_t, std::optional<std::int64_t>> block_times;  // overrides by slot
  std::map<std::pair<chain::Signature, std::uint16_t>, Bytes> data;  // overrides by position
  std::uint64_t post_room = chain::kFilePostRoom;
  std::optional<std::uint64_t> page_limit;  // caps the limit of each tag listing
  std::map<LedgerOp, chain::LedgerError> failures;  // every call of that operation fails
  std::array<std::uint64_t, kLedgerOps> calls{};

  std::uint64_t count(LedgerOp op) const { return calls[static_cast<std::size_t>(op)]; }
  std::uint64_t total_calls() const;
};

class TwoSourceLedger {
 public:
  TwoSourceLedger();

  // View one is read source one and where the engine posts; view two is read source two.
  chain::LedgerHandle one() const;
  chain::LedgerHandle two() const;
  ViewScript& view(int which);  // 1 or 2

  // The chain's newest slot; posts land one slot above it.
  std::uint64_t slot() const;
  void set_slot(std::uint64_t slot);
  // The chain's block time of a slot: none for slot 0 and above a view's slot, else base + slot.
  void set_block_time_base(std::int64_t base);

  // Puts a transaction on the chain as another device would; at the next slot when none is given,
  // with a fresh signature when none is given.
  chain::PostReceipt add(std::vector<chain::PostInstruction> instructions, std::optional<std::uint64_t> slot = {},
                         std::optional<chain::Signature> signature = {}, chain::Address signer = {});
  // One instruction at one tag.
  chain::PostReceipt add_post(const chain::Address& tag, Bytes data, std::optional<std::uint64_t> slot = {},
                              std::optional<chain::Signature> signature = {});
  const std::vector<FakeTransaction>& transactions() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  chain::LedgerHandle one_;
  chain::LedgerHandle two_;
};

// A signature whose bytes all equal `fill`, with `n` in its first eight bytes (big-endian).
chain::Signature fake_signature(std::uint64_t n, std::uint8_t fill = 0);

}  // namespace tessary::tools
