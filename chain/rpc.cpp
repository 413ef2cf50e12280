/*
 * Sends JSON-RPC 2.0 requests over HTTP POST and turns each reply into a result or an RpcError.
 * RpcClient::call goes through the throttle to rpc_call, which refuses at once once the client has
 * given up and otherwise runs attempt_call. attempt_call posts the request, retries rate-limited
 * replies after a Retry-After or jittered back-off wait, and passes other replies to judge_reply,
 * which checks the id and separates error from result. Any transport failure sets gave_up until
 * reset_give_up clears it. parse_json_reply refuses deeply nested bodies before parsing them.
 */
#include "chain/rpc.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "chain/job_generation.hpp"
#include "chain/throttle.hpp"

namespace tessary::chain {
namespace {

using nlohmann::json;

// Counts bracket depth outside string literals and skips escaped characters, so brackets inside
// strings do not count; with the default limit, the 129th unclosed bracket returns true.
bool nests_too_deep(std::string_view body) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : body) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kReplyDepthLimit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A wait in whole seconds: an optional "+" and decimal digits that fit 64 bits, nothing else.
std::optional<std::uint64_t> parse_retry_after(const std::optional<std::string>& value) {
  // Any control byte other than tab, or any byte outside ASCII, refuses the whole value.
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7f))) return std::nullopt;
  }
  // For example, "+30" gives 30, while " 30", "1.5" and "30s" give none.
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses a value before it would pass 2^64 - 1, so the sum never wraps.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// A reply whose error.data.reason is rate_limited is treated like HTTP 429 even when its status is
// 2xx.
bool reason_is_rate_limited(const json& doc) {
  if (!doc.is_object()) return false;
  const auto error = doc.find("error");
  if (error == doc.end() || !error->is_object()) return false;
  const auto data = error->find("data");
  if (data == error->end() || !data->is_object()) return false;
  const auto reason = data->find("reason");
  return reason != data->end() && reason->is_string() && reason->get_ref<const std::string&>() == "rate_limited";
}

Result<json, RpcError> judge_reply(const std::optional<json>& doc, std::uint64_t request_id) {
  if (!doc) return unexpected(RpcError::malformed("reply is not JSON"));
  const auto id_mismatch = [] { return unexpected(RpcError::malformed("reply id does not match the request")); };
  if (!doc->is_object()) return id_mismatch();
  const auto id = doc->find("id");
  // Exact integers only: a string, a fraction or a float that rounds to the id does not match.
  if (id == doc->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != request_id) return id_mismatch();

  // An error that is present and not null takes precedence over any result.
  const auto error = doc->find("error");
  if (error != doc->end() && !error->is_null()) {
    // A code that is missing, not an integer, or unsigned above the int64 maximum is reported as
    // 0.
    std::int64_t code = 0;
    std::string message = "no message";
    if (error->is_object()) {
      const auto c = error->find("code");
      if (c != error->end()) {
        if (c->is_number_unsigned()) {
          const auto u = c->get<std::uint64_t>();
          if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            code = static_cast<std::int64_t>(u);
          }
        } else if (c->is_number_integer()) {
          code = c->get<std::int64_t>();
        }
      }
      const auto m = error->find("message");
      if (m != error->end() && m->is_string()) message = m->get<std::string>();
    }
    return unexpected(RpcError::rpc(code, std::move(message)));
  }
  // A result member is returned as it is, even when it is null.
  const auto result = doc->find("result");
  if (result != doc->end()) return *result;
  return unexpected(RpcError::malformed("reply has neither result nor error"));
}

// Uniform in [0, min(base * 2^n, cap)] at nanosecond resolution.
std::chrono::nanoseconds backoff_wait(const RpcClient& client, std::uint32_t n) {
  // Negative settings count as 0. The check base <= cap >> n keeps base << n from overflowing:
  // with 500 ms and 10 s, n 4 gives 8 s and n 5 gives the 10 s cap.
  const std::int64_t base = std::max<std::int64_t>(client.backoff_base.count(), 0);
  const std::int64_t cap = std::max<std::int64_t>(client.backoff_cap.count(), 0);
  std::int64_t bound = cap;
  if (n < 62 && base <= (cap >> n)) bound = base << n;
  std::array<std::uint8_t, 8> raw{};
  // Without randomness, wait the longest allowed time rather than press the server sooner.
  if (!client.rng->fill(raw)) return std::chrono::nanoseconds(bound);
  std::uint64_t draw = 0;
  // The eight bytes form one big-endian number, reduced modulo bound + 1 so that bound itself can
  // be drawn.
  for (const auto b : raw) draw = (draw << 8) | b;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(draw % (static_cast<std::uint64_t>(bound) + 1)));
}

Result<json, RpcError> attempt_call(RpcClient& client, std::string_view method, const json& params) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    const std::uint64_t id = client.next_id.fetch_add(1);
    // Default json objects keep their members in ascending key order.
    json request = json::object();
    request["id"] = id;
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    request["params"] = params;
    // Invalid UTF-8 in strings is replaced instead of making dump throw.
    const std::string body = request.dump(-1, ' ', false, json::error_handler_t::replace);

    const auto reply = client.agent.post(client.url, "application/json", body);
    // An HTTP failure is not retried; only rate limiting is.
    if (!reply) return unexpected(RpcError::transport(http_failure_text(reply.error())));
    const auto retry_after = parse_retry_after(reply->header("retry-after"));

    // A 429 always goes to the retry path. Other statuses outside 2xx fail at once, and a 2xx body
    // is retried only when it reports rate_limited.
    if (reply->status != 429) {
      if (reply->status < 200 || reply->status > 299) {
        return unexpected(RpcError::transport(fmt::format("HTTP status {}", reply->status)));
      }
      const auto doc = parse_json_reply(reply->body);
      if (!doc || !reason_is_rate_limited(*doc)) return judge_reply(doc, id);
    }

    // retries counts tries after the first, so the default of 4 allows five posts in all.
    if (attempt >= client.retries) return unexpected(RpcError::transport(std::string(kRateLimitText)));
    // A Retry-After longer than backoff_cap in whole seconds is refused rather than waited out:
    // with a 10 s cap, 10 is honoured and 11 is not. It is also honoured on a 2xx rate_limited
    // reply.
    if (retry_after) {
      const auto cap_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(client.backoff_cap).count(), 0));
      if (*retry_after > cap_seconds) return unexpected(RpcError::transport(std::string(kRateLimitText)));
      client.sleeper->sleep(std::chrono::seconds(*retry_after));
    } else {
      // The jittered wait is truncated to whole milliseconds.
      client.sleeper->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(backoff_wait(client, attempt)));
    }
  }
}

}  // namespace

std::string rpc_error_text(const RpcError& error) {
  if (error.kind == RpcError::Kind::Rpc) return fmt::format("rpc error {}: {}", error.code, error.message);
  return error.message;
}

LedgerError rpc_error_to_ledger_error(const RpcError& error) {
  if (error.kind == RpcError::Kind::Malformed) return LedgerError::malformed(error.message);
  return LedgerError::unavailable(rpc_error_text(error));
}

// The agent times out after 30 seconds, caps the reply body and does not read bodies of error
// statuses; job_generation_seen starts at the current generation.
RpcClient::RpcClient(std::string url)
    : url(std::move(url)),
      agent(HttpAgentOptions{.timeout = std::chrono::seconds(30), .body_limit = kReplyBodyLimit, .read_error_bodies = false}),
      job_generation_seen(job_generation()),
      throttle(&default_throttle()),
      sleeper(&system_sleeper()),
      rng(&system_rng()) {}

Result<nlohmann::json, RpcError> RpcClient::call(std::string_view method, const nlohmann::json& params) {
  return throttled_rpc_call(*this, method, params);
}

void RpcClient::reset_give_up() { gave_up = false; }

std::unique_ptr<RpcClient> new_rpc_client(std::string url) { return std::make_unique<RpcClient>(std::move(url)); }

Result<nlohmann::json, RpcError> rpc_call(RpcClient& client, std::string_view method, const nlohmann::json& params) {
  // Only Transport errors set gave_up, including an exhausted rate limit or a non-2xx status. Rpc
  // and Malformed errors mean the server answered, so they leave it clear; once set, every call
  // fails at once until reset_give_up.
  if (client.gave_up) return unexpected(RpcError::transport(std::string(kGiveUpText)));
  auto result = attempt_call(client, method, params);
  if (!result && result.error().kind == RpcError::Kind::Transport) client.gave_up = true;
  return result;
}

Result<nlohmann::json, RpcError> parse_rpc_reply(std::string_view body, std::uint64_t request_id) {
  return judge_reply(parse_json_reply(body), request_id);
}

std::optional<nlohmann::json> parse_json_reply(std::string_view body) {
  // Depth is checked on the raw text before any parsing work.
  if (nests_too_deep(body)) return std::nullopt;
  try {
    // With exceptions off, a parse error yields a discarded value; the catch covers anything else
    // thrown, such as an allocation failure.
    auto doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tessary::chain
