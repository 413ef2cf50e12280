#pragma once
// The sentences the user reads for the engine's failures during a sync, chosen by phrases of the
// engine's own texts, first match wins.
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

// A message of this device that failed to be sealed again after a key change.
inline constexpr std::string_view kUnsentPhrase = "could not be sealed again on the current epoch";

}  // namespace tessary::desk
