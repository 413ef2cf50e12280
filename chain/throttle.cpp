/*
 * Rations JSON-RPC calls through one shared token bucket that refills over time and charges more
 * for two heavier methods. throttled_rpc_call clears a client's give-up flag when the job
 * generation has changed, draws from the client's throttle, then makes the call.
 */
#include "chain/throttle.hpp"

#include <algorithm>

#include "chain/job_generation.hpp"

namespace tessary::chain {

double rpc_call_cost(std::string_view method) {
  return (method == "getTransaction" || method == "getSignaturesForAddress") ? 5.0 : 1.0;
}

RpcThrottle::RpcThrottle(Clock& clock, Sleeper& sleeper) : clock_(clock), sleeper_(sleeper) {}

void RpcThrottle::take(std::string_view method) {
  const double cost = rpc_call_cost(method);
  double debt = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto now = clock_.monotonic();
    // The first call finds the bucket full.
    if (!tokens_) {
      tokens_ = kThrottleCapacity;
      last_refill_ = now;
    }
    // Clamped at zero, so a clock reading earlier than the last refill cannot drain tokens.
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_refill_).count());
    tokens_ = std::min(*tokens_ + elapsed * kThrottleRefillPerSecond, kThrottleCapacity) - cost;
    last_refill_ = now;
    // Tokens may go negative: with 2 tokens left, a getTransaction costing 5 leaves -3, so the
    // caller sleeps 3 / 20 s = 150 ms.
    if (*tokens_ < 0) debt = -*tokens_;
  }
  if (debt > 0) {
    // Rounded up, so the debt is paid in full by the time the caller wakes.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::duration<double>(debt / kThrottleRefillPerSecond));
    sleeper_.sleep(wait);
  }
}

RpcThrottle& default_throttle() {
  // A function-local static, created once on first use even with several threads calling.
  static RpcThrottle throttle;
  return throttle;
}

Result<nlohmann::json, RpcError> throttled_rpc_call(RpcClient& client, std::string_view method,
                                                    const nlohmann::json& params) {
  const std::uint64_t generation = job_generation();
  if (client.job_generation_seen.exchange(generation) != generation) client.gave_up = false;
  client.throttle->take(method);
  return rpc_call(client, method, params);
}

}  // namespace tessary::chain
