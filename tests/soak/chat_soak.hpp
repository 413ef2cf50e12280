#pragma once
// The conversation half of the crash soak: two profiles on one file ledger chat through their desks
// while each is killed at random moments, then both must show one and the same conversation.
#include <cstdint>
#include <filesystem>

namespace tessary::soak {

// Runs for about `seconds` of chatting in `root`. Prints its counts; false when a check failed.
bool chat_soak(const std::filesystem::path& root, double seconds, std::uint64_t seed);

}  // namespace tessary::soak
