/*
 * Holds one process-wide atomic counter; readers load it with acquire, and each advance returns
 * the value it just stored.
 */
#include "chain/job_generation.hpp"

#include <atomic>

namespace tessary::chain {
namespace {
std::atomic<std::uint64_t> g_generation{0};
}

std::uint64_t job_generation() noexcept { return g_generation.load(std::memory_order_acquire); }
std::uint64_t advance_job_generation() noexcept { return g_generation.fetch_add(1, std::memory_order_acq_rel) + 1; }

}  // namespace tessary::chain
