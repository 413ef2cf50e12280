#pragma once
// One epoch pass of a conversation: list the epoch's tag on both sources, judge its commits, let the
// ordering pick a winner, store the messages the winner's window allows, and enter the next epoch
// once the winner is decided.
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"

namespace tessary::engine {

enum class EpochStep : std::uint8_t {
  Advanced,   // the next epoch was entered
  Quiet,      // no competing commit, and the tag was listed completely
  Undecided,  // a winner exists but cannot be applied yet
  Partial,    // the listing stopped early; more posts wait at the tag
};

// This device's invitation commit landed when its key package was not valid, so the invitation can
// never go out; the fault carries the failed lifetime check when there is one. The predicate knows
// the fault whatever its lifetime text.
EngineError invitation_refused_at_landing(const std::optional<core::CoreError>& lifetime);
bool is_invitation_refused_at_landing(const EngineError& error);

// Adds to the summary's received, epochs, resent and faults. A pass that closes the conversation
// (a commit removed this device) returns Quiet with the conversation retired.
Result<EpochStep, EngineError> read_epoch(Engine& engine, BytesView conversation_id, SyncSummary& summary);

}  // namespace tessary::engine
