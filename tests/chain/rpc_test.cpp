/*
 * Drives the JSON-RPC client against a local scripted HTTP server and checks what it sends, what
 * it returns and when it waits or gives up. Each transport test queues responders, builds a client
 * whose throttle, back-off sleeper and random source are fixture objects on one fake clock, makes
 * a call, then compares the result, the recorded requests, the back-off waits and the gave_up
 * mark. Reply parsing and the mapping to ledger errors are tested directly, with no network.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "chain/job_generation.hpp"
#include "chain/rpc.hpp"
#include "chain/throttle.hpp"
#include "tools/fake_clock.hpp"
#include "tools/http_server.hpp"

namespace tessary::chain {

// Readable failure messages for call outcomes.
void PrintTo(const Result<nlohmann::json, RpcError>& r, std::ostream* os) {
  // Googletest finds this overload by argument-dependent lookup and uses it to print a Result in a
  // failed expectation.
  if (r) {
    *os << "result " << r->dump();
    return;
  }
  // Indexed by the kind's numeric value, so this assumes Rpc, Transport and Malformed convert to
  // 0, 1 and 2.
  static const char* const kinds[] = {"Rpc", "Transport", "Malformed"};
  *os << kinds[static_cast<int>(r.error().kind)] << " " << r.error().code << " \"" << r.error().message << "\"";
}

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using tools::HttpServer;
using tools::RecordedRequest;
using tools::Responder;
using tools::ScriptedReply;

// Hands out the queued 64-bit draws, then zeros.
class QueueRng final : public Rng {
 public:
  // Each call takes one queued draw, however long the buffer, and fills from the end with its
  // bytes lowest first: an 8-byte buffer and a draw of 0x0102 give 00 00 00 00 00 00 01 02. Longer
  // buffers repeat that pattern every eight bytes.
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    std::uint64_t v = 0;
    // With the queue empty every fill is zeros, which is why cases without draws expect back-off
    // waits of 0 ms.
    if (!draws.empty()) {
      v = draws.front();
      draws.pop_front();
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[out.size() - 1 - i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
    return {};
  }
  std::deque<std::uint64_t> draws;
};

// The reply is captured by value and returned for every request, so one responder can serve a
// redirect loop as a fallback.
Responder fixed(ScriptedReply r) {
  return [r = std::move(r)](const RecordedRequest&) { return r; };
}

// Answers with `result` under the request's own id.
Responder reply_with(json result) {
  // Echoes the request's id so the reply passes the client's id check whatever id the attempt
  // carried.
  return [result](const RecordedRequest& req) {
    const json request = json::parse(req.body);
    return ScriptedReply::with_body(json{{"id", request["id"]}, {"jsonrpc", "2.0"}, {"result", result}}.dump());
  };
}

Responder status(int code, std::string retry_after = {}) {
  ScriptedReply r = ScriptedReply::with_body("", code);
  if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
  return fixed(std::move(r));
}

Responder body(std::string text) { return fixed(ScriptedReply::with_body(std::move(text))); }

Responder ending(ScriptedReply::Ending e) { return fixed(ScriptedReply::ending_with(e)); }

class RpcTransportTest : public ::testing::Test {
 protected:
  // The client keeps pointers to the fixture's throttle, sleeper and random source, so it must not
  // outlive the fixture.
  std::unique_ptr<RpcClient> client(std::string url) {
    auto c = new_rpc_client(std::move(url));
    c->throttle = &throttle;
    c->sleeper = &sleeper;
    c->rng = &rng;
    return c;
  }

  HttpServer server;
  tools::FakeClock clock;
  // The throttle gets its own sleeper, so its pacing never appears in `sleeper.slept`, which the
  // cases compare against back-off waits only.
  tools::FakeSleeper throttle_sleeper{clock};
  RpcThrottle throttle{clock, throttle_sleeper};
  tools::FakeSleeper sleeper{clock};  // back-off waits
  QueueRng rng;
};

Result<json, RpcError> fails(RpcError e) { return unexpected(std::move(e)); }

TEST_F(RpcTransportTest, CasesAgainstTheScriptedServer) {
  // The outcome expected when 429 retries run out or a Retry-After asks for too long a wait.
  const auto rate_limit = fails(RpcError::transport(std::string(kRateLimitText)));
  const auto id_mismatch = RpcError::malformed("reply id does not match the request");
  const std::string long_label(64, 'a');
  // A body of exactly the cap, still a valid reply: the padding is JSON white space.
  std::string at_cap = R"({"id":1,"jsonrpc":"2.0","result":7})";
  at_cap.resize(kReplyBodyLimit, ' ');
  // One byte over the cap and sent chunked, so no Content-Length announces the size before the
  // body arrives.
  ScriptedReply chunked_over = ScriptedReply::with_body(std::string(kReplyBodyLimit + 1, ' '));
  chunked_over.chunked = true;
  // Announces a 100-byte body but sends none; with its case's 200 ms time-out the outcome is still
  // the HTTP 503 error.
  ScriptedReply stalled_503 = ScriptedReply::with_body("", 503);
  stalled_503.headers.emplace_back("content-length", "100");
  ScriptedReply silent = ScriptedReply::ending_with(ScriptedReply::Ending::Silent);
  silent.delay = milliseconds(10'000);

  // requests counts every request the server saw, redirect hops included; waits lists back-off
  // sleeps in order; setup runs on the new client and server before the call.
  struct Case {
    const char* name;
    std::vector<Responder> replies;
    Result<json, RpcError> expected;
    std::size_t requests;
    std::vector<milliseconds> waits;
    bool gave_up;
    std::function<void(RpcClient&, HttpServer&)> setup = nullptr;
    std::deque<std::uint64_t> draws = {};
  };
  // The 429 cases show a bound of 500 ms doubling per retry and four retries before the rate-limit
  // error. Draws are nanoseconds and the expectations fit a wait of draw modulo (bound + 1):
  // 500'000'000 waits 500 ms, 500'000'001 waits 0. A Retry-After up to 10 s is obeyed, 11 refuses
  // at once, and a date or a value past 64 bits falls back to the drawn back-off. The redirect
  // loop sees the first request plus five hops.
  const Case cases[] = {
      {"the mark is set: no traffic", {reply_with(1)}, fails(RpcError::transport(std::string(kGiveUpText))), 0, {}, true,
       [](RpcClient& c, HttpServer&) { c.gave_up = true; }},
      {"five 429s: four capped, doubling waits",
       {status(429), status(429), status(429), status(429), status(429)},
       rate_limit, 5, {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000)}, true, nullptr,
       // Each draw is its bound, which the wait may reach.
       {500'000'000, 1'000'000'000, 2'000'000'000, 4'000'000'000}},
      {"a draw past the bound wraps into it", {status(429), reply_with(7)}, json(7), 2, {milliseconds(0)}, false, nullptr,
       {500'000'001}},
      {"retry-after 10 waits ten seconds", {status(429, "10"), reply_with(7)}, json(7), 2, {milliseconds(10'000)}, false},
      {"retry-after 11 refuses at once", {status(429, "11"), reply_with(7)}, rate_limit, 1, {}, true},
      {"retry-after +3 waits three seconds", {status(429, "+3"), reply_with(7)}, json(7), 2, {milliseconds(3000)}, false},
      {"retry-after as a date uses the back-off", {status(429, "Wed, 21 Oct 2015 07:28:00 GMT"), reply_with(7)}, json(7),
       2, {milliseconds(300)}, false, nullptr, {300'000'000}},
      {"retry-after overflowing 64 bits uses the back-off", {status(429, "18446744073709551616"), reply_with(7)}, json(7), 2,
       {milliseconds(0)}, false},
      {"a 200 with the rate_limited reason is retried",
       {body(R"({"id":1,"jsonrpc":"2.0","error":{"code":-32429,"message":"slow","data":{"reason":"rate_limited"}}})"),
        reply_with(7)},
       json(7), 2, {milliseconds(0)}, false},
      {"another reason is the server's error",
       {body(R"({"id":1,"jsonrpc":"2.0","error":{"code":-32005,"message":"slow","data":{"reason":"busy"}}})")},
       fails(RpcError::rpc(-32005, "slow")), 1, {}, false},
      {"a string id", {body(R"({"id":"1","jsonrpc":"2.0","result":7})")}, fails(id_mismatch), 1, {}, false},
      {"an id that does not match", {body(R"({"id":2,"jsonrpc":"2.0","result":7})")}, fails(id_mismatch), 1, {}, false},
      {"an error with no message", {body(R"({"id":1,"jsonrpc":"2.0","error":{"code":-32000}})")},
       fails(RpcError::rpc(-32000, "no message")), 1, {}, false},
      {"a code of 2^63 reads 0",
       {body(R"({"id":1,"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"big"}})")},
       fails(RpcError::rpc(0, "big")), 1, {}, false},
      {"503 sets the mark", {status(503)}, fails(RpcError::transport("HTTP status 503")), 1, {}, true},
      {"a 503 whose body never comes", {fixed(stalled_503)}, fails(RpcError::transport("HTTP status 503")), 1, {},
       true, [](RpcClient& c, HttpServer&) { c.agent.options.timeout = milliseconds(200); }},
      {"an empty 200 body does not", {body("")}, fails(RpcError::malformed("reply is not JSON")), 1, {}, false},
      {"a null result", {body(R"({"id":1,"jsonrpc":"2.0","result":null})")}, json(nullptr), 1, {}, false},
      {"a closed port", {}, fails(RpcError::transport("connection failed")), 0, {}, true,
       [](RpcClient& c, HttpServer&) { c.url = tools::closed_port_url(); }},
      {"a silent server and a short time-out", {fixed(silent)}, fails(RpcError::transport("timed out")), 1, {}, true,
       [](RpcClient& c, HttpServer&) { c.agent.options.timeout = milliseconds(200); }},
      {"an unknown host", {}, fails(RpcError::transport("host not found")), 0, {}, true,
       // A label over 63 bytes fails in the local resolver, so no query leaves the machine.
       [&](RpcClient& c, HttpServer&) { c.url = "http://" + long_label + ".invalid/"; }},
      {"a body over the cap", {body(std::string(kReplyBodyLimit + 1, ' '))},
       fails(RpcError::transport("reply too large")), 1, {}, true},
      {"a chunked body over the cap", {fixed(chunked_over)}, fails(RpcError::transport("reply too large")), 1, {},
       true},
      {"a body of exactly the cap", {body(at_cap)}, json(7), 1, {}, false},
      {"a connection closed without a reply", {ending(ScriptedReply::Ending::CloseWithoutReply)},
       fails(RpcError::transport("i/o error (UnexpectedEof)")), 1, {}, true},
      {"a reset connection", {ending(ScriptedReply::Ending::Reset)},
       fails(RpcError::transport("i/o error (ConnectionReset)")), 1, {}, true},
      {"a redirect loop", {}, fails(RpcError::transport("redirect failed")), 6, {}, true,
       [](RpcClient&, HttpServer& srv) { srv.set_fallback(fixed(ScriptedReply::redirect("/"))); }},
      {"a redirect to a refused scheme", {fixed(ScriptedReply::redirect("ftp://127.0.0.1/x"))},
       fails(RpcError::transport("redirect failed")), 1, {}, true},
      {"an unusable URL", {}, fails(RpcError::transport("the RPC URL is not usable")), 0, {}, true,
       [](RpcClient& c, HttpServer&) { c.url = "ftp://127.0.0.1/"; }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer srv;  // a fresh server per case, so no scripted reply outlives its case
    for (const auto& r : c.replies) srv.push(r);
    // The sleeper and random source are shared by all cases, so both are reset here.
    sleeper.slept.clear();
    rng.draws = c.draws;
    // A new client per case, so request ids restart at 1; canned bodies that hard-code "id":1 rely
    // on this.
    auto cl = client(srv.url());
    // Runs after the client is built so it can replace the URL, shorten the time-out, preset the
    // mark or give the server a fallback.
    if (c.setup) c.setup(*cl, srv);

    const auto got = rpc_call(*cl, "getSlot", json::array({json{{"commitment", "finalized"}}}));

    EXPECT_EQ(got, c.expected);
    const auto requests = srv.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(sleeper.slept, c.waits);
    EXPECT_EQ(cl->gave_up.load(), c.gave_up);
    // Every attempt carries a fresh id; redirect hops of one attempt repeat its body.
    std::vector<std::uint64_t> ids;
    // Folding consecutive equal ids leaves one per attempt, which must run 1, 2, 3 in order: the
    // redirect loop's six requests fold to id 1, five 429 attempts give 1 to 5.
    for (const auto& r : requests) {
      const auto id = json::parse(r.body)["id"].get<std::uint64_t>();
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
  }
}

TEST_F(RpcTransportTest, RequestIsAnOrderedJsonRpcPost) {
  server.push(reply_with(json{{"value", 1}}));
  auto cl = client(server.url("/rpc"));
  // Members given out of order still leave in ascending key order.
  json params = json::array({"addr", json::object()});
  params[1]["encoding"] = "base64";
  params[1]["commitment"] = "confirmed";

  const auto got = rpc_call(*cl, "getAccountInfo", params);

  // The streamed message is only evaluated on failure, so it never reads the error of a success.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (json{{"value", 1}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/rpc");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The exact bytes fix the layout: members in key order at every level and no white space.
  EXPECT_EQ(requests[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"getAccountInfo","params":["addr",{"commitment":"confirmed","encoding":"base64"}]})");
}

TEST_F(RpcTransportTest, RedirectKeepsThePost) {
  // The client must repeat the same POST and body at /moved rather than switch methods.
  server.push(fixed(ScriptedReply::redirect("/moved", 302)));
  server.push(reply_with(5));
  auto cl = client(server.url("/rpc"));

  EXPECT_EQ(rpc_call(*cl, "getSlot", json::array()), json(5));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/moved");
  EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(RpcTransportTest, GiveUpMarkLastsUntilResetOrNewJob) {
  // A closed port fails to connect and sets the give-up mark on this client.
  auto cl = client(tools::closed_port_url());
  const auto give_up = fails(RpcError::transport(std::string(kGiveUpText)));
  ASSERT_EQ(cl->call("getSlot", json::array()), fails(RpcError::transport("connection failed")));

  cl->url = server.url();
  server.push(reply_with(1));
  server.push(reply_with(2));
  // With the mark set the call fails with the give-up text and sends nothing, though the URL now
  // works.
  EXPECT_EQ(cl->call("getSlot", json::array()), give_up);
  EXPECT_TRUE(server.requests().empty());

  cl->reset_give_up();
  EXPECT_EQ(cl->call("getSlot", json::array()), json(1));

  // Given up again; the next job tries the server without an explicit reset.
  cl->gave_up = true;
  EXPECT_EQ(cl->call("getSlot", json::array()), give_up);
  // A new job generation lets the marked client through again.
  advance_job_generation();
  EXPECT_EQ(cl->call("getSlot", json::array()), json(2));
  // Only the two calls that got through reached the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RpcTransportTest, ServerErrorsDoNotSetTheMark) {
  server.push(body(R"({"id":1,"jsonrpc":"2.0","error":{"code":-32602,"message":"bad params"}})"));
  server.push(reply_with(3));
  auto cl = client(server.url());
  // The server's own error leaves the mark clear, so the next call reaches the server.
  EXPECT_EQ(cl->call("getSlot", json::array()), fails(RpcError::rpc(-32602, "bad params")));
  EXPECT_EQ(cl->call("getSlot", json::array()), json(3));
}

TEST(ParseRpcReply, JudgesTheReplyAgainstTheRequestId) {
  const auto id_mismatch = fails(RpcError::malformed("reply id does not match the request"));
  const auto not_json = fails(RpcError::malformed("reply is not JSON"));
  // nested(d) builds a reply whose depth, counting the outer object, is d: nested(3) is
  // {"id":1,"result":[[]]}. 128 levels parse, 129 are refused as not JSON.
  const auto nested = [](int depth) {
    return R"({"id":1,"result":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  struct Case {
    std::string body;
    std::uint64_t id;
    Result<json, RpcError> expected;
  };
  // Ids must be unsigned integers equal to the request's; 2^64 is paired with request id 0, so
  // wrapping it to zero would be caught. An error member wins over result unless null; a code that
  // is not a 64-bit signed integer reads 0 and a non-string message reads "no message". Brackets
  // inside a string are not nesting.
  const Case cases[] = {
      {R"({"id":1.0,"result":1})", 1, id_mismatch},
      {R"({"id":-1,"result":1})", 1, id_mismatch},
      {R"({"result":1})", 1, id_mismatch},
      {R"([{"id":1,"result":1}])", 1, id_mismatch},
      {R"({"id":18446744073709551615,"result":1})", 18446744073709551615u, json(1)},
      {R"({"id":18446744073709551616,"result":1})", 0, id_mismatch},
      {R"({"id":1})", 1, fails(RpcError::malformed("reply has neither result nor error"))},
      {R"({"id":1,"error":null,"result":5})", 1, json(5)},
      {R"({"id":1,"error":{"code":-7,"message":"m"},"result":5})", 1, fails(RpcError::rpc(-7, "m"))},
      {R"({"id":1,"error":{"code":-9223372036854775808,"message":"m"}})", 1,
       fails(RpcError::rpc(INT64_MIN, "m"))},
      {R"({"id":1,"error":{"code":1.5,"message":7}})", 1, fails(RpcError::rpc(0, "no message"))},
      {R"({"id":1,"error":"down"})", 1, fails(RpcError::rpc(0, "no message"))},
      {R"({"id":1,"result":1} trailing)", 1, not_json},
      {nested(128), 1, json::parse(std::string(127, '[') + std::string(127, ']'))},
      {nested(129), 1, not_json},
      {R"({"id":1,"result":")" + std::string(300, '[') + R"("})", 1, json(std::string(300, '['))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(parse_rpc_reply(c.body, c.id), c.expected);
  }
}

TEST(RpcErrorToLedgerError, KindsAndTexts) {
  struct Case {
    RpcError error;
    LedgerErrorKind kind;
    std::string text;
  };
  // Transport failures and server errors both become Unavailable, the latter with its code in the
  // text; only malformed replies keep a kind of their own.
  const Case cases[] = {
      {RpcError::transport("connection failed"), LedgerErrorKind::Unavailable, "ledger unavailable: connection failed"},
      {RpcError::malformed("reply is not JSON"), LedgerErrorKind::Malformed, "malformed ledger reply: reply is not JSON"},
      {RpcError::rpc(-32602, "bad"), LedgerErrorKind::Unavailable, "ledger unavailable: rpc error -32602: bad"},
  };
  for (const auto& c : cases) {
    const LedgerError e = rpc_error_to_ledger_error(c.error);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.text(), c.text);
  }
}

}  // namespace
}  // namespace tessary::chain
