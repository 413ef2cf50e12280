/*
 * Requests devnet starter funds for a fee payer and turns the service's JSON answers into a
 * granted or refused result with a sentence for the user. request_starter_funds posts the address
 * through a fresh HTTP agent and hands the status and body to read_starter_funds_reply. That
 * function maps a refusal code through the fixed sentence table or, for an unknown code, through a
 * cleaned first line of the service's message. Separately, read_balance asks a JSON-RPC transport
 * for the account's lamports, and wait_for_funds polls it until a target is reached or a time
 * limit passes.
 */
#include "chain/starter_funds.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "core/printable.hpp"

namespace tessary::chain {
namespace {

using nlohmann::json;

// One row of the refusal table; both views refer to string literals, so the rows can sit in a
// constexpr array.
struct CodeSentence {
  std::string_view code;
  std::string_view sentence;
};

// Several codes share these three sentences, so different service failures read the same to the
// user.
constexpr std::string_view kTrouble = "The starter funds service is having trouble right now.";
constexpr std::string_view kBadAddress = "The starter funds service did not accept this address.";
constexpr std::string_view kAlreadyFunded = "This fee payer has had its starter funds already.";

// The service's own message is never shown for these codes.
constexpr std::array<CodeSentence, 14> kSentences{{
    {"pot_low", "The starter funds pot is nearly empty."},
    {"disabled", "Starter funds are switched off for now."},
    {"daily_cap", "Today's starter funds have all been given out."},
    {"not_devnet", "The starter funds service is not on devnet."},
    {"send_failed", kTrouble},
    {"bad_request", kBadAddress},
    {"rate_limited", "Too many requests reached the starter funds service. Try again in a minute."},
    {"misconfigured", kTrouble},
    {"already_funded", kAlreadyFunded},
    {"invalid_address", kBadAddress},
    {"already_claimed", kAlreadyFunded},
    {"store_unavailable", kTrouble},
    {"address_daily_cap",
     "This network connection has had today's starter funds. They are counted per internet connection, not per "
     "wallet, so another connection, or this one after midnight UTC, will work."},
    {"upstream_unavailable", kTrouble},
}};

// Cap on the printable characters kept from a service message whose code has no row in the table.
constexpr std::size_t kMessageLimit = 160;

std::string_view trim_whitespace(std::string_view s) {
  // The six ASCII whitespace characters; anything else, non-ASCII bytes included, is kept.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The JSON writer refuses malformed UTF-8, which makes it the validity check.
bool is_utf8(std::string_view s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

std::optional<std::uint64_t> unsigned_member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  // A negative or fractional number counts as absent, as does a value of any other type.
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> string_member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string starter_funds_endpoint() {
  // The untrimmed value is checked for UTF-8 and its trimmed text is used; a blank or invalid
  // value falls back to the devnet default.
  if (const char* value = std::getenv(std::string(kFundUrlVariable).c_str())) {
    const std::string_view text = trim_whitespace(value);
    if (!text.empty() && is_utf8(value)) return std::string(text);
  }
  return devnet_endpoint("/api/devnet-fund");
}

std::unique_ptr<HttpAgent> new_funds_agent() {
  // read_error_bodies lets a 4xx or 5xx reply still carry its JSON body, which
  // read_starter_funds_reply needs in order to find the refusal code.
  return std::make_unique<HttpAgent>(HttpAgentOptions{
      .timeout = std::chrono::seconds(30), .body_limit = kReplyBodyLimit, .read_error_bodies = true});
}

std::string funds_http_failure_text(const HttpFailure& failure) {
  // Only this failure class gets its own wording; every other class uses the shared HTTP text.
  if (failure.kind == HttpFailureClass::UrlNotUsable) return "the address is not usable";
  return http_failure_text(failure);
}

std::string starter_funds_sentence(std::string_view code, std::string_view message) {
  // A linear scan of the fixed table, so a known code always wins over whatever message the
  // service sent.
  for (const auto& row : kSentences) {
    if (row.code == code) return std::string(row.sentence);
  }
  // With no newline, find returns npos and the whole message is kept.
  std::string_view first_line = message.substr(0, message.find('\n'));
  // A carriage return is dropped only when a newline followed it, so "quota hit" followed by CR LF
  // and more text becomes "quota hit".
  if (first_line.size() < message.size() && first_line.ends_with('\r')) first_line.remove_suffix(1);
  const std::string kept = core::keep_printable_chars(first_line, kMessageLimit);
  // When nothing printable is kept, the user gets a generic refusal.
  if (kept.empty()) return "The starter funds service refused.";
  return fmt::format("The starter funds service refused: {}", kept);
}

Result<StarterFundsReply, std::string> request_starter_funds(const std::string& endpoint, std::string_view address) {
  json request = json::object();
  request["address"] = address;
  // The replace handler swaps invalid UTF-8 in the address for replacement characters instead of
  // throwing, and ensure_ascii is off.
  const std::string body = request.dump(-1, ' ', false, json::error_handler_t::replace);

  // Each request builds its own agent and drops it on return.
  const auto agent = new_funds_agent();
  const auto reply = agent->post(endpoint, "application/json", body);
  if (!reply) {
    // A failure after the status line arrived happened while reading the answer.
    const auto& failure = reply.error();
    // A zero status is taken to mean the request never reached the service.
    if (failure.status != 0) {
      return unexpected(
          fmt::format("the starter funds service's answer could not be read: {}", funds_http_failure_text(failure)));
    }
    return unexpected(fmt::format("the starter funds service could not be reached: {}", funds_http_failure_text(failure)));
  }

  // A reply with any status, error statuses included, is parsed; the status appears only in the
  // failure texts.
  return read_starter_funds_reply(reply->status, reply->body);
}

Result<StarterFundsReply, std::string> read_starter_funds_reply(long status, std::string_view body) {
  const auto doc = parse_json_reply(body);
  if (!doc) {
    return unexpected(fmt::format("the starter funds service answered HTTP status {} without a readable reply", status));
  }
  // find is called only on an object; the end() fallback sends a non-object to the same failure.
  const auto ok = doc->is_object() ? doc->find("ok") : doc->end();
  // ok must be a JSON boolean; a missing key or a string such as "true" is a failure, not a
  // refusal.
  if (!doc->is_object() || ok == doc->end() || !ok->is_boolean()) {
    return unexpected(fmt::format("the starter funds service answered HTTP status {} without a result", status));
  }

  // Read before the branch because both outcomes may carry a signature.
  auto signature = string_member(*doc, "signature");
  if (ok->get<bool>()) {
    // Missing fields fall back here: no signature gives an empty string, and a missing or
    // non-unsigned lamports gives 0.
    return StarterFundsGranted{signature.value_or(""), unsigned_member(*doc, "lamports").value_or(0)};
  }
  // A refusal without a string error code is reported as "unknown", which has no table row, so the
  // message decides the sentence.
  std::string code = string_member(*doc, "error").value_or("unknown");
  std::string sentence = starter_funds_sentence(code, string_member(*doc, "message").value_or(""));
  // In a refusal an empty signature counts as none, while the granted case keeps an empty string.
  if (signature && signature->empty()) signature.reset();
  return StarterFundsNotGranted{std::move(code), std::move(sentence), std::move(signature)};
}

Result<std::uint64_t, std::string> read_balance(RpcTransport& transport, std::string_view address) {
  // A zero-length data slice: only the lamports are wanted, not the account's data.
  const json params = json::array({address, json{{"commitment", "confirmed"},
                                                 {"dataSlice", json{{"length", 0}, {"offset", 0}}},
                                                 {"encoding", "base64"}}});
  const auto result = transport.call("getAccountInfo", params);
  if (!result) return unexpected(rpc_error_text(result.error()));
  const auto value = result->is_object() ? result->find("value") : result->end();
  // A result that is not an object, or has no value, is a malformed reply rather than a missing
  // account.
  if (!result->is_object() || value == result->end()) return unexpected(std::string("the balance reply has no value"));
  if (value->is_null()) return 0;
  // A value that is not an object, or whose lamports is not an unsigned integer, is an error.
  const auto lamports = value->is_object() ? unsigned_member(*value, "lamports") : std::nullopt;
  if (!lamports) return unexpected(std::string("the balance reply has no lamports"));
  return *lamports;
}

Result<std::uint64_t, std::string> wait_for_funds(RpcTransport& transport, std::string_view address,
                                                  std::uint64_t target, std::chrono::milliseconds poll_interval,
                                                  std::chrono::milliseconds limit, Clock& clock, Sleeper& sleeper) {
  const auto start = clock.monotonic();
  // The transport's give-up mark is cleared before the first read as well as after every sleep.
  transport.reset_give_up();
  for (;;) {
    // The balance is read before the limit is checked, so even a zero limit makes one read, and
    // the wait can overrun the limit by up to one poll interval plus one call.
    const auto balance = read_balance(transport, address);
    // A failed read ends the wait at once; only a balance below the target is retried.
    if (!balance) return unexpected(balance.error());
    if (*balance >= target) return *balance;
    if (clock.monotonic() - start >= limit) {
      // The limit is shown in whole seconds, truncated: a 90500 ms limit reads as 90 seconds.
      return unexpected(fmt::format("the starter funds have not arrived after {} seconds",
                                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    sleeper.sleep(poll_interval);
    // Each poll is a fresh try, even if the last one found the server silent.
    transport.reset_give_up();
  }
}

}  // namespace tessary::chain
