#pragma once
// From a ledger spec to the values a profile holds: its ledger handles, its identity source, the
// program addresses, and the wallet and fee-payer key pairs.
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "chain/ledger.hpp"
#include "crypto/payer.hpp"
#include "src/desk/env.hpp"
#include "src/desk/launch_config.hpp"
#include "store/devnet_keys.hpp"

namespace tessary::desk {

using KeyRole = store::DevnetKeyKind;

// "wallet" or "fee payer".
std::string_view role_word(KeyRole role) noexcept;
// CORVANE_WALLET_KEYPAIR or CORVANE_PAYER_KEYPAIR.
std::string_view role_variable(KeyRole role) noexcept;

// Base58 of exactly 32 bytes, or "that is not a Solana address". The text is used as given.
Result<chain::Address, std::string> parse_solana_address(std::string_view text);

// CORVANE_POST_PROGRAM when set and not blank, else the built-in address.
Result<chain::Address, std::string> post_program_address(const Env& env);

Result<chain::IdentitySource, std::string> open_identity_source(const LedgerSpec& spec,
                                                                const std::optional<std::filesystem::path>& identities_dir,
                                                                const Env& env);

// The key pair file named by `variable`.
Result<crypto::PayerKeypair, std::string> read_env_keypair(std::string_view variable, std::string_view role,
                                                           const Env& env);

// The role's key pair file when its variable is set and not empty, else the seed when given, else
// the profile's own devnet key.
Result<crypto::PayerKeypair, std::string> load_profile_key(KeyRole role, const LaunchConfig& config,
                                                           const SecretArray<32>* seed, const Env& env);

// One ledger handle of an existing profile; on an RPC ledger a fee payer equal to the wallet is refused.
Result<chain::LedgerHandle, std::string> open_profile_ledger(const LedgerSpec& spec, const chain::Address& poster,
                                                             const LaunchConfig& config, const chain::Address& wallet,
                                                             const Env& env, const Clock& clock = system_clock());

// One ledger handle of a profile being made; `payer_seed` is the new fee payer's seed, when made.
Result<chain::LedgerHandle, std::string> create_profile_ledger(const LedgerSpec& spec, const chain::Address& poster,
                                                               const LaunchConfig& config,
                                                               const SecretArray<32>* payer_seed, const Env& env,
                                                               const Clock& clock = system_clock());

}  // namespace tessary::desk
