/*
 * Picks an epoch's winning commit. Inputs past the bound are dropped and repeats of a signature
 * and instruction pair are collapsed. Each remaining input gets an effective slot, raised to the
 * floor and handicapped if it comes from the previous committer. The smallest (effective slot,
 * mark, signature, instruction) wins.
 */
#include "core/ordering.hpp"

#include <limits>
#include <map>
#include <tuple>
#include <utility>

namespace tessary::core {
namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}

Result<std::uint64_t, CoreError> landing_deadline(std::uint64_t slot) {
  // Refuses slots within 150 of the top of the range; otherwise slot 1000 gives deadline 1150.
  if (slot > kMax - kLandingWindow) return unexpected(CoreError::slot_overflow());
  return slot + kLandingWindow;
}

Result<bool, CoreError> within_landing_window(std::uint64_t slot, std::uint64_t reference, bool reference_is_deadline) {
  // With a deadline of 1150, slot 1150 passes and 1151 fails; otherwise the reference is a landing
  // slot whose deadline is computed first.
  if (reference_is_deadline) return slot <= reference;
  auto deadline = landing_deadline(reference);
  if (!deadline) return unexpected(deadline.error());
  return slot <= *deadline;
}

Result<EffectiveSlot, CoreError> effective_commit_slot(const OrderingContext& context, const OrderingInput& input) {
  // Example: floor 100, slot 90 and a sender equal to the previous committer give slot 125 with
  // mark 1. An unknown sender is never handicapped.
  EffectiveSlot e{std::max(input.slot, context.floor_slot), 0};
  if (input.sender && context.previous_committer && *input.sender == *context.previous_committer) {
    if (e.slot > kMax - kPreviousCommitterHandicap) return unexpected(CoreError::slot_overflow());
    e.slot += kPreviousCommitterHandicap;
    e.mark = 1;
  }
  return e;
}

Result<std::optional<OrderingWinner>, CoreError> choose_winning_commit(const OrderingContext& context,
                                                                       std::span<const OrderingInput> inputs,
                                                                       std::uint64_t bound) {
  // (signature, instruction) of every kept input, to find duplicates.
  std::map<std::pair<ByteArray<64>, std::uint16_t>, std::size_t> kept;
  std::optional<std::size_t> best;
  EffectiveSlot best_slot{};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const OrderingInput& in = inputs[i];
    // Inputs past the bound are dropped before deduplication, so they can neither win nor raise a
    // conflict.
    if (in.slot > bound) continue;
    const auto [it, fresh] = kept.try_emplace({in.signature, in.instruction}, i);
    if (!fresh) {
      const OrderingInput& first = inputs[it->second];
      // A repeat of the same signature and instruction must agree on slot and sender, or the whole
      // choice fails.
      if (first.slot != in.slot || first.sender != in.sender) {
        return unexpected(CoreError::ordering_rejected(OrderingError::Conflict));
      }
      continue;
    }
    auto eff = effective_commit_slot(context, in);
    if (!eff) return unexpected(eff.error());
    // At equal effective slot, mark 0 beats mark 1; remaining ties fall to the signature bytes,
    // then the instruction.
    if (!best || std::tie(eff->slot, eff->mark, in.signature, in.instruction) <
                     std::tie(best_slot.slot, best_slot.mark, inputs[*best].signature, inputs[*best].instruction)) {
      best = i;
      best_slot = *eff;
    }
  }
  if (!best) return std::optional<OrderingWinner>{};
  OrderingWinner w{*best, std::nullopt};
  if (const auto& sender = inputs[*best].sender) {
    // past_bound can be set even when the raw slot was within the bound: slot 190 from the
    // previous committer under bound 200 has effective slot 215.
    w.known = KnownWinner{best_slot.slot, *sender, best_slot.mark, best_slot.slot > bound};
  }
  return std::optional<OrderingWinner>{w};
}

}  // namespace tessary::core
