#pragma once
// One token bucket for every JSON-RPC call of the process. A caller that overdraws it sleeps off
// its debt outside the lock; the debt stays, so the next caller waits for it too.
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "chain/rpc.hpp"

namespace tessary::chain {

inline constexpr double kThrottleCapacity = 100.0;
inline constexpr double kThrottleRefillPerSecond = 20.0;

// 5 for "getTransaction" and "getSignaturesForAddress", 1 for every other method.
double rpc_call_cost(std::string_view method);

class RpcThrottle {
 public:
  explicit RpcThrottle(Clock& clock = system_clock(), Sleeper& sleeper = system_sleeper());

  // Draws the method's cost and sleeps while the bucket is in debt.
  void take(std::string_view method);

 private:
  Clock& clock_;
  Sleeper& sleeper_;
  std::mutex mutex_;
  // Both unset until the first call.
  std::optional<double> tokens_;
  std::chrono::steady_clock::time_point last_refill_{};
};

// The process-wide bucket every RpcClient starts with.
RpcThrottle& default_throttle();

// The `call` of an RpcClient: a new job generation clears the give-up mark, the throttle takes
// its tokens (even when the mark then refuses the call), and `rpc_call` runs.
Result<nlohmann::json, RpcError> throttled_rpc_call(RpcClient& client, std::string_view method,
                                                    const nlohmann::json& params);

}  // namespace tessary::chain
