#pragma once
// The Solana side of ledger access bound to one program: its transport, the timings of its sends
// and the paging of its listings. An RpcLedger is one bound to the post program plus the fee payer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "chain/ledger.hpp"
#include "chain/rpc.hpp"
#include "crypto/payer.hpp"

namespace tessary::chain {

inline constexpr std::string_view kPostProgramVariable = "CORVANE_POST_PROGRAM";
inline constexpr std::string_view kIdentityProgramVariable = "CORVANE_IDENTITY_PROGRAM";

// The programs as deployed on the cluster the build serves.
inline constexpr std::string_view kDefaultPostProgram = "AbcEGge3iv7JsuJi9d8C3U3gVJnN1qJPEg2jaY5ywomQ";
inline constexpr std::string_view kDefaultIdentityProgram = "3Hvei69D728rmHvQ332a67fMdFX334Y4R4GNpp3BoN8r";

class ChainClient {
 public:
  std::chrono::nanoseconds confirm_timeout{std::chrono::seconds(90)};
  std::chrono::nanoseconds poll_interval{std::chrono::milliseconds(500)};
  std::chrono::nanoseconds resend_interval{std::chrono::seconds(4)};
  std::uint64_t page_limit = 1000;
  std::uint64_t max_listed = 1'000'000;
  bool v1_enabled = true;
  std::unique_ptr<RpcTransport> transport;
  Address program{};

  // The process's own unless a test puts in doubles.
  Clock* clock = &system_clock();
  Sleeper* sleeper = &system_sleeper();
};

class RpcLedger {
 public:
  RpcLedger(ChainClient c, crypto::PayerKeypair p) : client(std::move(c)), payer(std::move(p)) {}
  ChainClient client;
  crypto::PayerKeypair payer;
};

// "program id: " and the decoder's words when the text is not an address.
Result<Address, LedgerError> parse_program_id(std::string_view text);
// The environment's address when set and not empty, else the built-in one.
Result<Address, LedgerError> post_program();
Result<Address, LedgerError> identity_program();
Result<Address, LedgerError> default_identity_program();

// A client of the post program over a new RpcClient for `url`.
std::shared_ptr<RpcLedger> open_rpc_ledger(const std::string& url, const Address& program, crypto::PayerKeypair payer);
// A client of the identity program over a new RpcClient for `url`; it never writes v1 transactions.
std::shared_ptr<ChainClient> open_chain_identity_client(const std::string& url, const Address& program);

}  // namespace tessary::chain
