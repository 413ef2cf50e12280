#pragma once
// The text form of a ledger: "file:<dir>" or "rpc:<url>", and the network word shown for it.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/desk/env.hpp"

namespace tessary::desk {

struct LedgerSpec {
  enum class Kind { File, Rpc };
  Kind kind = Kind::File;
  std::string location;  // the folder of a file ledger, the URL of an RPC ledger

  bool is_rpc() const noexcept { return kind == Kind::Rpc; }
  bool operator==(const LedgerSpec&) const = default;
};

// The text is already trimmed; "rpc:env" reads CORVANE_RPC_URL.
Result<LedgerSpec, std::string> parse_ledger_spec(std::string_view text, const Env& env);

// The built-in devnet JSON-RPC endpoint.
std::string default_devnet_rpc_url();

// "file", "devnet", "testnet", "localnet", "mainnet" or "unknown".
std::string_view network_name(const LedgerSpec& spec);

}  // namespace tessary::desk
