/*
 * Turns the environment and the launch configuration into chain objects: parsed Solana addresses,
 * the post program address, an identity source and a ledger handle. The last two are file-based or
 * RPC-based, as the ledger spec says. A key pair comes from a keypair file named by a variable,
 * then a given seed, then the profile's key store, in that order. Both ledger openers share one
 * path and differ only in which of seed and wallet they pass.
 */
#include "src/desk/ledger_select.hpp"

#include <fmt/format.h>

#include "chain/chain_client.hpp"
#include "chain/file_ledger.hpp"
#include "chain/identity_directory.hpp"
#include "chain/keypair_file.hpp"
#include "core/base58.hpp"
#include "src/desk/text.hpp"

namespace tessary::desk {
namespace {

constexpr std::string_view kNotAnAddress = "that is not a Solana address";
constexpr std::size_t kLongestAddress = 44;

// Either opener: they differ in where the fee payer comes from and whether it is held against the wallet.
Result<chain::LedgerHandle, std::string> open_ledger(const LedgerSpec& spec, const chain::Address& poster,
                                                     const LaunchConfig& config, const SecretArray<32>* payer_seed,
                                                     const chain::Address* wallet, const Env& env,
                                                     const Clock& clock) {
  // A file ledger needs no keys or program address; the poster and clock go straight to the file
  // ledger.
  if (!spec.is_rpc()) {
    auto file = chain::open_file_ledger(spec.location, poster, clock);
    if (!file) return unexpected(file.error().text());
    return chain::LedgerHandle(std::move(*file));
  }
  auto program = post_program_address(env);
  if (!program) return unexpected(program.error());
  auto payer = load_profile_key(KeyRole::FeePayer, config, payer_seed, env);
  if (!payer) return unexpected(payer.error());
  // Only the opener that passes a wallet checks that the fee payer differs from it; the creating
  // opener passes none.
  if (wallet != nullptr && payer->public_key() == *wallet)
    return unexpected(std::string("the wallet and the fee payer must be two different keys"));
  return chain::LedgerHandle(chain::open_rpc_ledger(spec.location, *program, std::move(*payer)));
}

}  // namespace

std::string_view role_word(KeyRole role) noexcept { return role == KeyRole::Wallet ? "wallet" : "fee payer"; }

std::string_view role_variable(KeyRole role) noexcept {
  return role == KeyRole::Wallet ? kWalletKeypairVariable : kPayerKeypairVariable;
}

Result<chain::Address, std::string> parse_solana_address(std::string_view text) {
  // 32 bytes never take more than 44 characters, and decoding costs the square of the length: a
  // long paste is refused before it can hold the engine thread.
  if (text.size() > kLongestAddress) return unexpected(std::string(kNotAnAddress));
  const auto bytes = core::base58_decode(text);
  // Decoding can succeed with a length other than 32 bytes; that result is refused with the same
  // text.
  if (!bytes || bytes->size() != 32) return unexpected(std::string(kNotAnAddress));
  return to_array<32>(*bytes);
}

Result<chain::Address, std::string> post_program_address(const Env& env) {
  // An unset or blank variable falls back to the default post program, unlike the identity program
  // below.
  if (const auto v = env.get(chain::kPostProgramVariable)) {
    const auto trimmed = trim_space(*v);
    if (!trimmed.empty()) return parse_solana_address(trimmed);
  }
  return parse_solana_address(chain::kDefaultPostProgram);
}

Result<chain::IdentitySource, std::string> open_identity_source(const LedgerSpec& spec,
                                                                const std::optional<std::filesystem::path>& identities_dir,
                                                                const Env& env) {
  if (!spec.is_rpc()) {
    // The identities folder, when set, wins over the file ledger's own location.
    auto dir = chain::open_identity_directory(identities_dir ? *identities_dir : std::filesystem::path(spec.location));
    if (!dir) return unexpected(dir.error().text());
    return chain::IdentitySource(std::move(*dir));
  }
  chain::Address program{};
  // A blank value is refused here rather than read as unset: a program address is never guessed.
  if (const auto v = env.get(chain::kIdentityProgramVariable)) {
    auto parsed = parse_solana_address(trim_space(*v));
    if (!parsed) return unexpected(parsed.error());
    program = *parsed;
  } else {
    // With the variable unset the default identity program is used, and its failure is passed on
    // as text.
    auto fallback = chain::default_identity_program();
    if (!fallback) return unexpected(fallback.error().text());
    program = *fallback;
  }
  return chain::IdentitySource(chain::open_chain_identity_client(spec.location, program));
}

Result<crypto::PayerKeypair, std::string> read_env_keypair(std::string_view variable, std::string_view role,
                                                           const Env& env) {
  const auto v = env.get(variable);
  // The variable's trimmed value is the keypair file path. Any load failure gives one sentence
  // naming the role and the variable, not the cause.
  if (!v) return unexpected(fmt::format("{} is not set", variable));
  auto pair = chain::parse_payer_keypair_file(std::filesystem::path(std::string(trim_space(*v))));
  if (!pair) return unexpected(fmt::format("the {} keypair file named by {} could not be loaded", role, variable));
  return std::move(*pair);
}

Result<crypto::PayerKeypair, std::string> load_profile_key(KeyRole role, const LaunchConfig& config,
                                                           const SecretArray<32>* seed, const Env& env) {
  // A non-empty keypair variable wins, then the given seed, then the key stored in the profile. A
  // variable that is set but empty counts as unset.
  if (env.has_value(role_variable(role))) return read_env_keypair(role_variable(role), role_word(role), env);
  if (seed != nullptr) return crypto::payer_from_seed(*seed);
  auto own = store::read_devnet_key(config.profile_dir, role, config.key_store);
  if (!own) return unexpected(own.error());
  // A read of the store that succeeds but finds no key tells the user which variable to set.
  if (!*own)
    return unexpected(fmt::format("this profile has no devnet {} key of its own; set {} to the keypair it was made with",
                                  role_word(role), role_variable(role)));
  return std::move(**own);
}

Result<chain::LedgerHandle, std::string> open_profile_ledger(const LedgerSpec& spec, const chain::Address& poster,
                                                             const LaunchConfig& config, const chain::Address& wallet,
                                                             const Env& env, const Clock& clock) {
  // Opening an existing profile reads the fee payer from the variable or the store and holds it
  // against the wallet.
  return open_ledger(spec, poster, config, nullptr, &wallet, env, clock);
}

Result<chain::LedgerHandle, std::string> create_profile_ledger(const LedgerSpec& spec, const chain::Address& poster,
                                                               const LaunchConfig& config,
                                                               const SecretArray<32>* payer_seed, const Env& env,
                                                               const Clock& clock) {
  // Creating a profile may pass the payer seed; no wallet is given, so the different-keys check is
  // skipped.
  return open_ledger(spec, poster, config, payer_seed, nullptr, env, clock);
}

}  // namespace tessary::desk
