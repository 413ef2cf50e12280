#pragma once
// The process-wide job generation: the engine thread advances it before each job, and ledger
// clients that see it move forget their give-up marks.
#include <cstdint>

namespace tessary::chain {

std::uint64_t job_generation() noexcept;
// Adds one and returns the new generation.
std::uint64_t advance_job_generation() noexcept;

}  // namespace tessary::chain
