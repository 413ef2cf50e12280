// Starter funds: the fee payer's first lamports on devnet, asked for at most once per profile.
#include <fmt/format.h>

#include "chain/http.hpp"
#include "chain/rpc.hpp"
#include "chain/starter_funds.hpp"
#include "core/base58.hpp"
#include "src/desk/desk_state.hpp"
#include "src/desk/ledger_select.hpp"
#include "src/desk/plain_files.hpp"
#include "src/desk/text.hpp"

namespace tessary::desk {
namespace {

// The balance at or above which no funds are asked for, and also the balance wait_for_funds waits
// to reach.
constexpr std::uint64_t kEnoughLamports = 3'000'000;

// Why a claim failed. The code is none when the service was not reached or the note could not be
// written, and is the service's own code for a refusal.
struct ClaimFailure {
  std::optional<std::string> code;
  std::string message;
};

// The fund URL variable, trimmed, wins when it is not blank; an unset or all-space value falls
// back to the devnet endpoint.
std::string funds_endpoint(const Env& env) {
  if (const auto v = env.get(chain::kFundUrlVariable)) {
    const auto trimmed = trim_space(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return chain::devnet_endpoint("/api/devnet-fund");
}

// The note keeps the service from being asked twice for one fee payer.
Result<std::optional<std::string>, ClaimFailure> claim_starter_funds(const std::filesystem::path& folder,
                                                                     const std::string& endpoint,
                                                                     const std::string& address) {
  // An existing note ends the claim without any request. Its trimmed text is the signature, and a
  // blank note means the payer was funded before with no signature to show.
  if (const auto note = read_plain_file(folder / kStarterFundsFile, /*utf8=*/true)) {
    const auto signature = trim_space(*note);
    if (signature.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(signature));
  }
  const auto reply = chain::request_starter_funds(endpoint, address);
  if (!reply) return unexpected(ClaimFailure{std::nullopt, reply.error()});
  std::string signature;
  if (const auto* granted = std::get_if<chain::StarterFundsGranted>(&*reply)) {
    signature = granted->signature;
  } else {
    const auto& refused = std::get<chain::StarterFundsNotGranted>(*reply);
    if (refused.signature && !refused.signature->empty()) {
      signature = *refused.signature;  // a refusal that names a transfer still sent the funds
    } else if (refused.code != "already_funded" && refused.code != "already_claimed") {
      return unexpected(ClaimFailure{refused.code, refused.sentence});
    }
  }
  // The note is written before success is returned, even when the signature is empty.
  if (auto w = write_plain_file(folder, kStarterFundsFile, signature); !w)
    return unexpected(ClaimFailure{std::nullopt, io_text("noting the starter funds", w.error())});
  if (signature.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(signature));
}

FundResult fund_result(const std::string& address, std::string state, std::uint64_t lamports,
                       std::optional<std::string> code, std::optional<std::string> message,
                       std::optional<std::string> signature) {
  return FundResult{address, std::move(state), lamports, std::move(code), std::move(message), std::move(signature)};
}

}  // namespace

// Checks the balance, asks for funds only below the threshold and only on devnet, then waits for
// them to arrive. Refusals come back as a FundResult rather than as an error.
Result<FundResult, std::string> desk_fund(DeskState& state) {
  if (const auto* error = state.config_error()) return unexpected(*error);
  const LaunchConfig config = *state.launch_config();
  if (!config.ledger_spec.is_rpc()) return unexpected(std::string("the file ledger needs no funds"));
  if (!state.profile_engine) return unexpected(std::string(kNoProfile));

  std::string address;
  {
    // A fee-payer keypair variable wins over the profile's stored key.
    auto payer = load_profile_key(KeyRole::FeePayer, config, nullptr, state.env());
    if (!payer) return unexpected(payer.error());
    address = core::base58_encode(payer->public_key());
  }  // no secret is held during the network calls

  auto client = chain::new_rpc_client(config.ledger_spec.location);
  if (state.options.tune_rpc) state.options.tune_rpc(nullptr, *client);
  const auto balance = chain::read_balance(*client, address);
  if (!balance) return unexpected(balance.error());
  if (*balance >= kEnoughLamports) return fund_result(address, "enough", *balance, {}, {}, {});
  if (network_name(config.ledger_spec) != "devnet")
    return fund_result(address, "refused", *balance, "not_devnet", "Starter funds are for devnet only.", {});

  // The progress word goes to "funds" and then "arrival", and it is cleared on each return from
  // here on.
  state.progress->set("funds");
  const auto claim = claim_starter_funds(config.profile_dir, funds_endpoint(state.env()), address);
  if (!claim) {
    state.progress->set(std::nullopt);
    // The reported balance is the one read before the claim.
    return fund_result(address, "refused", *balance, claim.error().code, claim.error().message, {});
  }
  state.progress->set("arrival");
  const auto arrived = chain::wait_for_funds(*client, address, kEnoughLamports, state.options.fund_pause,
                                             state.options.fund_timeout, *state.options.clock, *state.options.sleeper);
  state.progress->set(std::nullopt);
  if (arrived) return fund_result(address, "sent", *arrived, {}, {}, *claim);
  // The claim already noted its signature, so a retry reads the note instead of asking the service
  // again, and then only waits for arrival.
  return fund_result(address, "refused", *balance, "arriving",
                     "Starter funds were sent to this fee payer but have not arrived yet. Retry checks again "
                     "without asking for more.",
                     *claim);
}

}  // namespace tessary::desk
