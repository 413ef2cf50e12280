#pragma once
// Shared by the chain client's unit tests: a transport that answers from a test's handler and
// records every call, and helpers that build signed transactions and getTransaction replies.
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/chain_client.hpp"
#include "chain/rpc.hpp"
#include "chain/solana_codec.hpp"
#include "crypto/payer.hpp"
#include "tools/fake_clock.hpp"
#include "tools/filled.hpp"

namespace tessary::chain {

using tools::filled;

// The program, tag and identity program the scripted chain tests post to and read from.
inline const Address kProgram = filled(0x70);
inline const Address kTag = filled(0x7A);
inline const Address kIdentityProgram = filled(0x90);

// Failures print as their text.
inline void PrintTo(const LedgerError& e, std::ostream* os) { *os << '"' << e.text() << '"'; }

}  // namespace tessary::chain

namespace tessary::chain::testing {

using nlohmann::json;

struct Call {
  std::string method;
  json params;
};

using Handler = std::function<Result<json, RpcError>(const Call&)>;

class FakeTransport final : public RpcTransport {
 public:
  explicit FakeTransport(Handler h) : handler(std::move(h)) {}
  Result<json, RpcError> call(std::string_view method, const json& params) override {
    calls.push_back({std::string(method), params});
    return handler(calls.back());
  }
  void reset_give_up() override { ++resets; }

  std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.method == method ? 1 : 0;
    return n;
  }

  Handler handler;
  std::vector<Call> calls;
  int resets = 0;
};

inline crypto::PayerKeypair keypair(std::uint8_t fill) {
  SecretArray<32> seed;
  for (std::size_t i = 0; i < 32; ++i) seed[i] = fill;
  return crypto::payer_from_seed(seed);
}

// A client of `program` on a fake transport and a fake clock; the transport stays reachable.
struct TestClient {
  explicit TestClient(Address program, Handler h = {}) {
    auto t = std::make_unique<FakeTransport>(std::move(h));
    transport = t.get();
    client.transport = std::move(t);
    client.program = program;
    client.clock = &clock;
    client.sleeper = &sleeper;
  }
  tools::FakeClock clock;
  tools::FakeSleeper sleeper{clock};
  ChainClient client;
  FakeTransport* transport = nullptr;
};

// A signed legacy transaction of the post program: one instruction per (tags, data).
inline Bytes post_transaction(const crypto::PayerKeypair& payer, const Address& program,
                              const std::vector<PostInstruction>& instructions, Signature* signature = nullptr) {
  const auto m = compile_post_message(payer.public_key(), program, instructions);
  const Bytes message = *encode_legacy_message(*m, m->header, filled(0x44));
  const Signature sig = payer.sign(message);
  if (signature) *signature = sig;
  return *encode_legacy_transaction({sig}, message);
}

inline Signature first_signature(BytesView tx) { return parse_transaction(tx)->first_signature; }

// A finalized getTransaction reply holding `tx`.
inline json transaction_reply(BytesView tx, std::uint64_t slot, json err = nullptr, json block_time = 1700000100) {
  return json{{"slot", slot},
              {"blockTime", block_time},
              {"meta", {{"err", err}, {"loadedAddresses", {{"writable", json::array()}, {"readonly", json::array()}}}}},
              {"transaction", json::array({base64_encode(tx), "base64"})}};
}

inline json status_value(json status) { return json{{"context", {{"slot", 1}}}, {"value", json::array({status})}}; }

inline json finalized_status(std::uint64_t slot) {
  return status_value({{"slot", slot}, {"confirmationStatus", "finalized"}, {"err", nullptr}});
}

}  // namespace tessary::chain::testing
