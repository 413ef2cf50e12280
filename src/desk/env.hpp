#pragma once
// The environment as the desk reads it. Every CORVANE_* variable is read through this seam, so
// tests give each desk its own variables instead of changing the process's.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::desk {

class Env {
 public:
  virtual ~Env() = default;
  // The value, or none when unset or not valid UTF-8 text.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Set and not empty.
  bool has_value(std::string_view name) const {
    const auto v = get(name);
    return v && !v->empty();
  }
};

// The process's environment.
const Env& process_env();

// A fixed set of variables.
class MapEnv final : public Env {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;
  MapEnv() = default;
  explicit MapEnv(Vars v) : vars(std::move(v)) {}
  std::optional<std::string> get(std::string_view name) const override;
  Vars vars;
};

inline constexpr std::string_view kProfileVariable = "CORVANE_PROFILE";
inline constexpr std::string_view kLedgerVariable = "CORVANE_LEDGER";
inline constexpr std::string_view kIdentitiesVariable = "CORVANE_IDENTITIES";
inline constexpr std::string_view kRpcUrlVariable = "CORVANE_RPC_URL";
inline constexpr std::string_view kWalletKeypairVariable = "CORVANE_WALLET_KEYPAIR";
inline constexpr std::string_view kPayerKeypairVariable = "CORVANE_PAYER_KEYPAIR";

}  // namespace tessary::desk
