/*
 * Declares the inputs and results of commit ordering, and the two constants that shape them: the
 * landing window behind each deadline and the handicap for the previous committer.
 */
#pragma once
// Deterministic choice of the winning commit of an epoch, from ledger facts only.
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/error.hpp"

namespace tessary::core {

inline constexpr std::uint64_t kLandingWindow = 150;
inline constexpr std::uint64_t kPreviousCommitterHandicap = 25;

struct OrderingContext {
  // Slots below this are raised to it before comparison.
  std::uint64_t floor_slot = 0;
  // When set and equal to an input's sender, that input is handicapped.
  std::optional<ByteArray<32>> previous_committer;
};

struct OrderingInput {
  // Together with instruction, identifies an input for deduplication and breaks final ties.
  ByteArray<64> signature{};
  std::uint64_t slot = 0;
  std::uint16_t instruction = 0;
  // Unknown senders are never handicapped and yield no KnownWinner.
  std::optional<ByteArray<32>> sender;
};

struct EffectiveSlot {
  std::uint64_t slot = 0;
  // 1 when the previous-committer handicap was added, else 0.
  std::uint8_t mark = 0;
  bool operator==(const EffectiveSlot&) const = default;
};

struct KnownWinner {
  std::uint64_t effective_slot = 0;
  ByteArray<32> sender{};
  std::uint8_t mark = 0;
  // Set when the winner's effective slot exceeds the bound it was chosen under.
  bool past_bound = false;
  bool operator==(const KnownWinner&) const = default;
};

struct OrderingWinner {
  std::size_t index = 0;
  std::optional<KnownWinner> known;  // only when the winner's sender is known
  bool operator==(const OrderingWinner&) const = default;
};

Result<std::uint64_t, CoreError> landing_deadline(std::uint64_t slot);
Result<bool, CoreError> within_landing_window(std::uint64_t slot, std::uint64_t reference, bool reference_is_deadline);
Result<EffectiveSlot, CoreError> effective_commit_slot(const OrderingContext& context, const OrderingInput& input);
// None when no input lands within the bound.
Result<std::optional<OrderingWinner>, CoreError> choose_winning_commit(const OrderingContext& context,
                                                                       std::span<const OrderingInput> inputs,
                                                                       std::uint64_t bound);

}  // namespace tessary::core
