#pragma once
// The sentences the user reads for the engine's failures during a sync, chosen by phrases of the
// engine's own texts, first match wins.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace tessary::desk {

// The text names a failure to reach the network.
bool network_error_text(std::string_view text) noexcept;
// A store failure's sentence for people, else the engine's text.
std::string engine_error_text(const engine::EngineError& error);
std::string sync_fault_text(const engine::EngineError& error);
// Every full stop at the end removed.
std::string_view without_final_stops(std::string_view text) noexcept;

// An invitation whose commit landed outside the invited key package's lifetime; the engine's text
// goes on with the lifetime and the landing time in Unix seconds.
inline constexpr std::string_view kLandedOutsidePhrase = "the invited key package was not valid when its commit landed";
// The sentence for an invitation refused at its landing, with the times the engine's text gives.
std::string invitation_refused_text(std::string_view engine_text);
// A fault that left its conversation undelivered: never worded as one that is tried again.
std::string undelivered_fault_text(const engine::EngineError& error);
// "2023-11-14 22:13 UTC": to the minute, rounded down.
std::string utc_minute(std::uint64_t seconds);

// A message of this device that failed to be sealed again after a key change.
inline constexpr std::string_view kUnsentPhrase = "could not be sealed again on the current epoch";

}  // namespace tessary::desk
