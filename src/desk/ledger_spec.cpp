#include "src/desk/ledger_spec.hpp"

#include <fmt/format.h>

#include "chain/http.hpp"
#include "src/desk/text.hpp"

namespace tessary::desk {

Result<LedgerSpec, std::string> parse_ledger_spec(std::string_view text, const Env& env) {
  if (text.size() >= 5 && text.starts_with("file:")) {
    if (text.size() == 5) return unexpected(std::string("the ledger file: needs a directory"));
    return LedgerSpec{LedgerSpec::Kind::File, std::string(text.substr(5))};
  }
  if (text.size() >= 4 && text.starts_with("rpc:")) {
    std::string candidate;
    // Only the exact text rpc:env reads the variable. A URL taken from the environment is trimmed
    // of Unicode white space, while a URL written after rpc: is kept as given.
    if (text == "rpc:env") {
      const auto url = env.get(kRpcUrlVariable);
      if (!url) return unexpected(fmt::format("{} is not set", kRpcUrlVariable));
      candidate = std::string(trim_space(*url));
    } else {
      candidate = std::string(text.substr(4));
    }
    if ((candidate.size() > 6 && candidate.starts_with("http://")) ||
        (candidate.size() >= 8 && candidate.starts_with("https://")))
      return LedgerSpec{LedgerSpec::Kind::Rpc, std::move(candidate)};
    return unexpected(std::string("the ledger rpc: needs an http or https address"));
  }
  return unexpected(std::string("unknown ledger: this build knows file:<dir>, rpc:<url> and rpc:env"));
}

std::string default_devnet_rpc_url() { return chain::devnet_endpoint("/api/devnet-rpc"); }

std::string_view network_name(const LedgerSpec& spec) {
  if (!spec.is_rpc()) return "file";
  if (spec.location == default_devnet_rpc_url()) return "devnet";
  std::string_view rest = spec.location;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // The authority ends at the path or query. User information before "@" names nothing: the host
  // is what follows it, so "https://devnet@mainnet.host" is a mainnet host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find(':'));
  std::string host(rest);
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The checks run in this order, so a host holding two words, such as "devnet-mainnet.host",
  // counts as devnet. Only the two exact loopback names count as localnet.
  if (host.find("devnet") != std::string::npos) return "devnet";
  if (host.find("testnet") != std::string::npos) return "testnet";
  if (host == "localhost" || host == "127.0.0.1") return "localnet";
  if (host.find("mainnet") != std::string::npos) return "mainnet";
  return "unknown";
}

}  // namespace tessary::desk
