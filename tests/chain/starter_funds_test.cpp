/*
 * Tests the starter-funds client against a local scripted HTTP server and a scripted RPC
 * transport. request_starter_funds posts the address as JSON, and the tests check how each reply
 * body becomes a grant, a refusal with a fixed or trimmed sentence, or an error text, with the
 * HTTP status showing up only in error texts. starter_funds_endpoint is checked against the fund
 * URL environment variable, and read_balance against getAccountInfo replies. wait_for_funds runs
 * on a fake clock whose sleeper advances time, so polling and its time limit need no real waiting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "chain/starter_funds.hpp"
#include "tools/fake_clock.hpp"
#include "tools/http_server.hpp"

namespace tessary::chain {

// Readable failure messages for starter-funds outcomes.
void PrintTo(const Result<StarterFundsReply, std::string>& r, std::ostream* os) {
  // An error result prints only its text; otherwise the reply is printed as a grant or a refusal,
  // and a refusal without a signature prints a placeholder so an absent one is visible.
  if (!r) {
    *os << "failure \"" << r.error() << "\"";
  } else if (const auto* g = std::get_if<StarterFundsGranted>(&*r)) {
    *os << "granted " << g->lamports << " \"" << g->signature << "\"";
  } else {
    const auto& n = std::get<StarterFundsNotGranted>(*r);
    *os << "not granted " << n.code << " \"" << n.sentence << "\" " << n.signature.value_or("(no signature)");
  }
}

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using tools::HttpServer;
using tools::ScriptedReply;

// Shared sentence for the four codes the tests expect to be reported as a fault in the service:
// send_failed, misconfigured, store_unavailable and upstream_unavailable.
constexpr std::string_view kTrouble = "The starter funds service is having trouble right now.";
// Fixed address used as the recipient in every request and balance read; the tests only ever
// compare it as text.
constexpr std::string_view kAddress = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

// Each known code maps to its own fixed sentence, and the service's message field never appears in
// it; some codes share a sentence, such as the two address codes and the two already-funded codes.
TEST(StarterFunds, EveryCodeOfTheTableHidesTheServiceMessage) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"pot_low", "The starter funds pot is nearly empty."},
      {"disabled", "Starter funds are switched off for now."},
      {"daily_cap", "Today's starter funds have all been given out."},
      {"not_devnet", "The starter funds service is not on devnet."},
      {"send_failed", kTrouble},
      {"bad_request", "The starter funds service did not accept this address."},
      {"rate_limited", "Too many requests reached the starter funds service. Try again in a minute."},
      {"misconfigured", kTrouble},
      {"already_funded", "This fee payer has had its starter funds already."},
      {"invalid_address", "The starter funds service did not accept this address."},
      {"already_claimed", "This fee payer has had its starter funds already."},
      {"store_unavailable", kTrouble},
      {"address_daily_cap",
       "This network connection has had today's starter funds. They are counted per internet connection, not per "
       "wallet, so another connection, or this one after midnight UTC, will work."},
      {"upstream_unavailable", kTrouble},
  };
  HttpServer server;
  // One server serves the whole loop, because each pass queues exactly one reply just before the
  // single request that consumes it.
  for (const auto& [code, sentence] : rows) {
    server.push(ScriptedReply::with_body(json{{"ok", false}, {"error", code}, {"message", "internal detail"}}.dump()));
    const auto got = request_starter_funds(server.url("/api/devnet-fund"), kAddress);
    // ASSERT stops the test on a transport failure, so the comparison below never dereferences an
    // error result.
    ASSERT_TRUE(got) << got.error();
    // The scripted body has no signature field, so the refusal is expected to carry nullopt.
    EXPECT_EQ(*got, StarterFundsReply(StarterFundsNotGranted{std::string(code), std::string(sentence), std::nullopt}))
        << code;
  }
}

// Codes outside the table fall back to a generic sentence that quotes the cleaned service message:
// cut at the first CR or LF, with control characters such as tab, bell, 0x01 and 0x7f dropped, and
// capped at 160 characters. If nothing is left, the sentence ends with a full stop instead of a
// colon.
TEST(StarterFunds, UnknownCodeShowsTheCutMessage) {
  struct Case {
    std::string_view code;
    std::string message;
    std::string sentence;
  };
  const Case cases[] = {
      {"new_code", "two\r\nlines", "The starter funds service refused: two"},
      {"new_code", "ends in cr\r", "The starter funds service refused: ends in cr"},
      {"new_code", std::string(300, 'x'), "The starter funds service refused: " + std::string(160, 'x')},
      {"new_code", "\x01\x02\t\x7f", "The starter funds service refused."},
      {"new_code", "tab\tbell\a kept out", "The starter funds service refused: tabbell kept out"},
      {"new_code", "", "The starter funds service refused."},
      {"unknown", "", "The starter funds service refused."},
  };
  for (const auto& c : cases) EXPECT_EQ(starter_funds_sentence(c.code, c.message), c.sentence) << c.message;
}

// Once the body is a JSON object with a boolean ok, the status code plays no part; extra fields
// are ignored, a missing signature and missing lamports read as empty and 0, negative lamports
// read as 0, an empty signature counts as none, and a missing code becomes "unknown".
TEST(StarterFunds, RepliesTurnIntoResults) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Result<StarterFundsReply, std::string> expected;
  };
  const Case cases[] = {
      {"only ok", 200, R"({"ok":true})", StarterFundsGranted{"", 0}},
      {"granted", 200, R"({"ok":true,"signature":"5sig","lamports":5000000000,"extra":1})",
       StarterFundsGranted{"5sig", 5000000000}},
      {"negative lamports", 200, R"({"ok":true,"lamports":-5})", StarterFundsGranted{"", 0}},
      {"refused without code or message", 200, R"({"ok":false})",
       StarterFundsNotGranted{"unknown", "The starter funds service refused.", std::nullopt}},
      {"refused, unknown code", 400, R"({"ok":false,"error":"queue_full","message":"Queue full\nretry"})",
       StarterFundsNotGranted{"queue_full", "The starter funds service refused: Queue full", std::nullopt}},
      {"status plays no part", 500, R"({"ok":false,"error":"send_failed","signature":"5sig"})",
       StarterFundsNotGranted{"send_failed", std::string(kTrouble), "5sig"}},
      {"empty signature is none", 200, R"({"ok":false,"error":"pot_low","signature":""})",
       StarterFundsNotGranted{"pot_low", "The starter funds pot is nearly empty.", std::nullopt}},
      {"not JSON", 502, "<html>bad gateway</html>",
       unexpected(std::string("the starter funds service answered HTTP status 502 without a readable reply"))},
      {"ok not a boolean", 200, R"({"ok":"yes"})",
       unexpected(std::string("the starter funds service answered HTTP status 200 without a result"))},
      {"not an object", 404, "[]",
       unexpected(std::string("the starter funds service answered HTTP status 404 without a result"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps a leftover reply from one case out of the next.
    HttpServer server;
    server.push(ScriptedReply::with_body(c.body, c.status));
    EXPECT_EQ(request_starter_funds(server.url("/fund"), kAddress), c.expected);
  }
}

// The request is a single POST to the exact path in the URL, with a JSON content type and a body
// holding only the address.
TEST(StarterFunds, RequestShape) {
  HttpServer server;
  server.push(ScriptedReply::with_body(R"({"ok":true})"));
  ASSERT_TRUE(request_starter_funds(server.url("/api/devnet-fund"), kAddress));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/devnet-fund");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"address":"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin"})");
}

// Covers failures before any reply is understood: a body one byte over kReplyBodyLimit, a port
// with nothing listening, and URLs lacking an http or https scheme and a host.
TEST(StarterFunds, HttpFailures) {
  HttpServer server;
  server.push(ScriptedReply::with_body(std::string(kReplyBodyLimit + 1, ' ')));
  EXPECT_EQ(request_starter_funds(server.url(), kAddress),
            unexpected(std::string("the starter funds service's answer could not be read: reply too large")));
  EXPECT_EQ(request_starter_funds(tools::closed_port_url(), kAddress),
            unexpected(std::string("the starter funds service could not be reached: connection failed")));
  // Only http and https URLs with a host form a request; nothing is guessed or sent for the rest.
  HttpServer listening;
  // The live server's port is put into the bad URLs, so if any of them were guessed into a real
  // address, this server would record a request.
  const std::string port = std::to_string(listening.port());
  for (const std::string& url : std::vector<std::string>{"not a url", "127.0.0.1:" + port, "localhost:" + port + "/api/devnet-fund",
                                "ftp://127.0.0.1:" + port + "/", "http://"}) {
    EXPECT_EQ(request_starter_funds(url, kAddress),
              unexpected(std::string("the starter funds service could not be reached: the address is not usable")))
        << url;
  }
  // None of the refused URLs reached the listening server.
  EXPECT_TRUE(listening.requests().empty());
}

// Sets or clears the fund URL variable for one test and restores it after.
class FundUrlVariable {
 public:
  // Copies the current value, because the pointer getenv returns may not stay valid after a later
  // setenv.
  FundUrlVariable() {
    if (const char* v = std::getenv(kName)) saved_ = v;
  }
  // Restores the saved value, or removes the variable if it was absent at construction, so later
  // tests see the process environment as it was.
  ~FundUrlVariable() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  // A null value unsets the variable, letting a case cover the missing variable as well as an
  // empty one.
  void set(const char* value) {
    if (value != nullptr) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "CORVANE_FUND_URL";
  // nullopt records that the variable was absent, so the destructor unsets it rather than setting
  // it.
  std::optional<std::string> saved_;
};

// The built-in endpoint is an https URL ending in the given path; an unset, empty, whitespace-only
// or non-UTF-8 variable falls back to it, and a usable value is returned with its surrounding
// whitespace trimmed.
TEST(StarterFunds, EndpointFromTheEnvironment) {
  const std::string built_in = devnet_endpoint("/api/devnet-fund");
  EXPECT_TRUE(built_in.starts_with("https://"));
  EXPECT_TRUE(built_in.ends_with("/api/devnet-fund"));
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, built_in},
      {"", built_in},
      {" \t\n ", built_in},
      {"\xff\xfe", built_in},
      {"  http://127.0.0.1:8080/fund \n", "http://127.0.0.1:8080/fund"},
  };
  FundUrlVariable variable;
  for (const auto& [value, expected] : cases) {
    variable.set(value);
    EXPECT_EQ(starter_funds_endpoint(), expected) << (value ? value : "(unset)");
  }
}

// Answers getAccountInfo from a list of results and records what it was asked.
class ScriptedTransport final : public RpcTransport {
 public:
  // Every call is recorded before it is answered; results are served in order, and the last one is
  // kept rather than popped, so it repeats for all later calls. An empty script answers with a
  // transport error.
  Result<json, RpcError> call(std::string_view method, const json& params) override {
    calls.emplace_back(std::string(method), params);
    if (results.empty()) return unexpected(RpcError::transport("script ran out"));
    auto r = results.front();
    if (results.size() > 1) results.pop_front();
    return r;
  }
  // Only counts calls, so tests can check how often wait_for_funds calls reset_give_up.
  void reset_give_up() override { ++resets; }

  std::deque<Result<json, RpcError>> results;
  std::vector<std::pair<std::string, json>> calls;
  int resets = 0;
};

// Shapes a getAccountInfo reply the way read_balance is expected to accept it, with the balance
// under value.lamports.
json account(std::uint64_t lamports) { return json{{"context", {{"slot", 9}}}, {"value", {{"lamports", lamports}}}}; }

// A null value means no account and reads as a zero balance, while a missing value, a null result,
// or missing or negative lamports are errors. A server error becomes "rpc error" with its code and
// message, and transport and malformed errors pass on their message alone.
TEST(ReadBalance, ResultsAndFailures) {
  struct Case {
    const char* name;
    Result<json, RpcError> reply;
    Result<std::uint64_t, std::string> expected;
  };
  const Case cases[] = {
      {"an account", account(2'500'000), 2'500'000u},
      {"no account", json{{"context", {{"slot", 9}}}, {"value", nullptr}}, 0u},
      {"no value", json{{"context", {{"slot", 9}}}}, unexpected(std::string("the balance reply has no value"))},
      {"a null result", json(nullptr), unexpected(std::string("the balance reply has no value"))},
      {"no lamports", json{{"value", {{"owner", "x"}}}}, unexpected(std::string("the balance reply has no lamports"))},
      {"negative lamports", json{{"value", {{"lamports", -1}}}},
       unexpected(std::string("the balance reply has no lamports"))},
      {"a server error", unexpected(RpcError::rpc(-32602, "Invalid param")),
       unexpected(std::string("rpc error -32602: Invalid param"))},
      {"a transport failure", unexpected(RpcError::transport("timed out")), unexpected(std::string("timed out"))},
      {"a malformed reply", unexpected(RpcError::malformed("reply is not JSON")),
       unexpected(std::string("reply is not JSON"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t;
    t.results = {c.reply};
    EXPECT_EQ(read_balance(t, kAddress), c.expected);
    // Each read makes exactly one call, whatever its outcome.
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].first, "getAccountInfo");
    // Parameters are the address plus confirmed commitment, base64 encoding and a zero-length data
    // slice, so no account data is asked for.
    EXPECT_EQ(t.calls[0].second.dump(),
              R"(["9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin",)"
              R"({"commitment":"confirmed","dataSlice":{"length":0,"offset":0},"encoding":"base64"}])");
  }
}

// Every wait targets 3,000,000 lamports, reads every 1500 ms and gives up after 90,000 ms;
// FakeSleeper moves the fake clock by each requested sleep, so time passes only through the
// pauses.
class WaitForFundsTest : public ::testing::Test {
 protected:
  Result<std::uint64_t, std::string> wait() {
    return wait_for_funds(transport, kAddress, 3'000'000, milliseconds(1500), milliseconds(90'000), clock, sleeper);
  }
  ScriptedTransport transport;
  tools::FakeClock clock;
  tools::FakeSleeper sleeper{clock};
};

TEST_F(WaitForFundsTest, BalanceAlreadyThereAnswersWithoutSleeping) {
  // The balance equals the target exactly, which already counts as arrived.
  transport.results = {account(3'000'000)};
  EXPECT_EQ(wait(), 3'000'000u);
  EXPECT_EQ(transport.calls.size(), 1u);
  EXPECT_TRUE(sleeper.slept.empty());
  // reset_give_up is called once at the start even when no pause follows.
  EXPECT_EQ(transport.resets, 1);
}

TEST_F(WaitForFundsTest, FundsArrivingOnTheThirdRead) {
  // 0 and 1,000 are below the 3,000,000 target, so only the third read ends the wait, after two
  // 1500 ms pauses.
  transport.results = {account(0), account(1'000), account(5'000'000)};
  EXPECT_EQ(wait(), 5'000'000u);
  EXPECT_EQ(sleeper.slept, (std::vector{milliseconds(1500), milliseconds(1500)}));
  EXPECT_EQ(transport.resets, 3);  // at the start and after each pause
}

TEST_F(WaitForFundsTest, TimesOutAfterTheLimit) {
  // This single result repeats for every read, and 10 lamports never reach the target.
  transport.results = {account(10)};
  EXPECT_EQ(wait(), unexpected(std::string("the starter funds have not arrived after 90 seconds")));
  // Reads at 0, 1.5, ..., 90 seconds.
  EXPECT_EQ(transport.calls.size(), 61u);
  // 60 pauses of 1500 ms make up the 90,000 ms limit, with no pause after the last read.
  EXPECT_EQ(sleeper.slept.size(), 60u);
}

TEST_F(WaitForFundsTest, ReadFailureEndsTheWait) {
  // A failed read is not retried: its error text ends the wait at once, after the second call.
  transport.results = {account(0), unexpected(RpcError::transport("connection failed"))};
  EXPECT_EQ(wait(), unexpected(std::string("connection failed")));
  EXPECT_EQ(transport.calls.size(), 2u);
}

}  // namespace
}  // namespace tessary::chain
