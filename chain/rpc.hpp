#pragma once
// The one call path to a Solana JSON-RPC endpoint: JSON-RPC 2.0 over HTTP POST, rate-limit
// retries with capped, jittered back-off, and a give-up mark that spares a dead endpoint
// the rest of a job's time-outs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "chain/http.hpp"
#include "chain/ledger.hpp"

namespace tessary::chain {

class RpcThrottle;

struct RpcError {
  enum class Kind {
    Rpc,        // the server answered with a JSON-RPC error object
    Transport,  // no usable reply
    Malformed,  // a reply arrived but is not a well-formed reply to this request
  };
  Kind kind = Kind::Transport;
  std::int64_t code = 0;  // Rpc only
  std::string message;

  static RpcError rpc(std::int64_t code, std::string message) { return {Kind::Rpc, code, std::move(message)}; }
  static RpcError transport(std::string text) { return {Kind::Transport, 0, std::move(text)}; }
  static RpcError malformed(std::string text) { return {Kind::Malformed, 0, std::move(text)}; }
  bool operator==(const RpcError&) const = default;
};

// "rpc error {code}: {message}" for an error object; the transport's or parser's own text otherwise.
std::string rpc_error_text(const RpcError& error);

inline constexpr std::string_view kGiveUpText =
    "not called: an earlier call to this RPC server in this sync got no usable answer after its tries";
inline constexpr std::string_view kRateLimitText = "the RPC server's rate limit refused the call";

class RpcTransport {
 public:
  virtual ~RpcTransport() = default;
  // The reply's `result`, or why there is none.
  virtual Result<nlohmann::json, RpcError> call(std::string_view method, const nlohmann::json& params) = 0;
  virtual void reset_give_up() = 0;
};

class RpcClient final : public RpcTransport {
 public:
  explicit RpcClient(std::string url);

  // Checks the job generation, takes the throttle's tokens, then runs `rpc_call`.
  Result<nlohmann::json, RpcError> call(std::string_view method, const nlohmann::json& params) override;
  void reset_give_up() override;

  std::string url;
  std::chrono::nanoseconds backoff_base{std::chrono::milliseconds(500)};
  // Also the longest retry-after wait honoured.
  std::chrono::nanoseconds backoff_cap{std::chrono::seconds(10)};
  std::uint32_t retries = 4;  // rate-limit retries after the first attempt
  HttpAgent agent;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> gave_up{false};
  std::atomic<std::uint64_t> job_generation_seen{0};

  // The process's own unless a test puts in doubles.
  RpcThrottle* throttle;
  Sleeper* sleeper;  // back-off waits
  Rng* rng;          // back-off jitter
};

// A client for `url` that has seen the current job generation.
std::unique_ptr<RpcClient> new_rpc_client(std::string url);

// One JSON-RPC call with its rate-limit retries; no throttle.
Result<nlohmann::json, RpcError> rpc_call(RpcClient& client, std::string_view method, const nlohmann::json& params);

// Judges one reply body against the id of the request it answers.
Result<nlohmann::json, RpcError> parse_rpc_reply(std::string_view body, std::uint64_t request_id);

// Transport: Unavailable with its text; Malformed: Malformed; Rpc: Unavailable "rpc error {}: {}".
LedgerError rpc_error_to_ledger_error(const RpcError& error);

// Replies are untrusted: nesting deeper than this is refused before the parser sees it.
inline constexpr int kReplyDepthLimit = 128;
// The body as JSON, or none when it is not JSON or nests too deep. Never throws.
std::optional<nlohmann::json> parse_json_reply(std::string_view body);

}  // namespace tessary::chain
