#pragma once
// The devnet starter-funds client: asks the makers' service to fund a new fee payer, turns its
// answers into sentences for the user, reads the balance and waits for granted funds to land.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "chain/http.hpp"
#include "chain/rpc.hpp"

namespace tessary::chain {

inline constexpr std::string_view kFundUrlVariable = "CORVANE_FUND_URL";

struct StarterFundsGranted {
  std::string signature;  // empty when the reply has none
  std::uint64_t lamports = 0;
  bool operator==(const StarterFundsGranted&) const = default;
};

struct StarterFundsNotGranted {
  std::string code;      // the service's code, or "unknown"
  std::string sentence;  // what the user is told
  std::optional<std::string> signature;
  bool operator==(const StarterFundsNotGranted&) const = default;
};

using StarterFundsReply = std::variant<StarterFundsGranted, StarterFundsNotGranted>;

// The environment's endpoint, trimmed, when set and not blank; else the built-in devnet one.
std::string starter_funds_endpoint();

// A fresh HTTP agent for one request: 30 s time-out, error statuses read like any reply.
std::unique_ptr<HttpAgent> new_funds_agent();
// An HTTP failure's short text; an endpoint that cannot form a request is "the address is not usable".
std::string funds_http_failure_text(const HttpFailure& failure);

// The user sentence for a refusal code; an unknown code shows the first line of the service's
// message, at most 160 printable characters of it.
std::string starter_funds_sentence(std::string_view code, std::string_view message);

// One request for the fee payer at `address` (base58). A failure is a text for the user.
Result<StarterFundsReply, std::string> request_starter_funds(const std::string& endpoint, std::string_view address);
// The service's answer, whatever its HTTP status: the status only names a failure to read it.
Result<StarterFundsReply, std::string> read_starter_funds_reply(long status, std::string_view body);

// The balance in lamports at confirmed commitment; 0 for an account that does not exist.
Result<std::uint64_t, std::string> read_balance(RpcTransport& transport, std::string_view address);

// Polls the balance until it reaches `target` or `limit` has passed since the start.
Result<std::uint64_t, std::string> wait_for_funds(RpcTransport& transport, std::string_view address,
                                                  std::uint64_t target, std::chrono::milliseconds poll_interval,
                                                  std::chrono::milliseconds limit, Clock& clock = system_clock(),
                                                  Sleeper& sleeper = system_sleeper());

}  // namespace tessary::chain
