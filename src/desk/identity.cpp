// Identity records as the page shows them, and entering this device into the profile's own record.
#include <fmt/format.h>

#include "chain/chain_client.hpp"
#include "chain/identity_directory.hpp"
#include "chain/identity_program.hpp"
#include "core/base58.hpp"
#include "src/desk/desk_state.hpp"
#include "src/desk/ledger_select.hpp"
#include "src/desk/text.hpp"
#include "src/desk/wording.hpp"

namespace tessary::desk {
namespace {

// A revoked_slot of 0 means not revoked; otherwise revocation at or before the read slot wins over
// activation. Example: added 10, active 20, revoked 0, read at slot 15 gives "pending", and at
// slot 20 "authorized". With revoked 18, a read at slot 20 gives "revoked".
DeviceView device_view(const chain::DeviceEntry& e, std::uint64_t slot, const chain::Address& this_device) {
  std::string state = "authorized";
  if (e.revoked_slot != 0 && e.revoked_slot <= slot) state = "revoked";
  else if (e.active_slot > slot) state = "pending";
  return DeviceView{core::base58_encode(e.key), e.added_slot, e.active_slot, e.revoked_slot, std::move(state),
                    e.key == this_device};
}

std::string kind_word(chain::IdentityKind k) { return k == chain::IdentityKind::Bot ? "bot" : "person"; }

// Reads the wallet's identity at the finalized slot, from the chain when the identity source has a
// chain client and from the identity directory otherwise.
Result<IdentityView, std::string> identity_view(DeskState& state, const chain::Address& wallet) {
  const auto slot = finalized_slot(state);
  if (!slot) return unexpected(slot.error());
  if (!state.profile_engine || !state.identity_source) return unexpected(std::string(kNoProfile));
  const chain::Address device = state.profile_engine->device_key();

  IdentityView v;
  v.wallet = core::base58_encode(wallet);
  v.read_at = *slot;
  if (chain::ChainClient* client = state.identity_source->chain()) {
    chain::reset_rpc_round(*client);
    const auto address = chain::identity_record_address(*client, wallet);
    // The record address is derived even when no account exists, so a successful chain view names
    // its record.
    if (!address) return unexpected(address.error().text());
    const auto account = chain::read_identity_account(*client, wallet);
    if (!account) return unexpected(account.error().text());
    v.source = "chain";
    v.record = core::base58_encode(address->first);
    // A missing account is not an error: the view comes back with exists false and no devices.
    if (*account) {
      const auto& a = **account;
      v.exists = true;
      v.kind = kind_word(a.kind);
      v.seq = a.seq;
      v.updated_slot = a.updated_slot;
      for (const auto& e : a.devices) v.devices.push_back(device_view(e, *slot, device));
    }
    return v;
  }
  // The directory record carries no sequence, update slot or record address, so those fields keep
  // their defaults.
  const auto record = chain::file_read_identity_record(*state.identity_source->directory(), wallet);
  if (!record) return unexpected(record.error().text());
  v.source = "file";
  if (*record) {
    v.exists = true;
    v.kind = kind_word((*record)->kind);
    for (const auto& e : (*record)->devices) v.devices.push_back(device_view(e, *slot, device));
  }
  return v;
}

// Clears the progress word on every way out of registration.

Status<std::string> register_device(DeskState& state) {
  // Only a chain ledger registers here; a file ledger answers with an error.
  chain::ChainClient* client = state.identity_source ? state.identity_source->chain() : nullptr;
  if (client == nullptr) return unexpected(std::string("the file ledger registers devices when the profile is made"));
  if (!state.profile_engine) return unexpected(std::string(kNoProfile));
  const chain::Address device = state.profile_engine->device_key();
  const chain::Address wallet = state.profile_engine->wallet();

  chain::reset_rpc_round(*client);
  const auto account = chain::read_identity_account(*client, wallet);
  if (!account) return unexpected(account.error().text());
  // Any entry with this device key, whatever its slots, counts as registered and ends the call
  // before any key is loaded.
  if (*account) {
    for (const auto& e : (**account).devices)
      if (e.key == device) return {};
  }
  // The configuration is checked only after the read, so a device that is already listed succeeds
  // even when the configuration is broken.
  if (const auto* error = state.config_error()) return unexpected(*error);
  const LaunchConfig& config = *state.launch_config();

  auto wallet_pair = load_profile_key(KeyRole::Wallet, config, nullptr, state.env());
  if (!wallet_pair) return unexpected(wallet_pair.error());
  // The wallet key must match the profile's wallet, and the fee payer must be a different key,
  // before any transaction is sent.
  if (wallet_pair->public_key() != wallet) return unexpected(std::string("the wallet key is not this profile's address"));
  auto payer = load_profile_key(KeyRole::FeePayer, config, nullptr, state.env());
  if (!payer) return unexpected(payer.error());
  if (payer->public_key() == wallet)
    return unexpected(std::string("the wallet and the fee payer must be two different keys"));

  // With no identity account yet, the record is created as a person with this device; otherwise
  // the device is added to the existing record.
  const auto landed = *account ? chain::add_device_on_chain(*client, *payer, *wallet_pair, device)
                               : chain::create_identity_on_chain(*client, *payer, *wallet_pair,
                                                                 chain::IdentityKind::Person, device);
  if (!landed) return unexpected(fmt::format("the identity change did not land: {}", landed.error().text()));
  return {};
}  // both key pairs are wiped as they go

}  // namespace

// A blank or all-space address reads this profile's own wallet; any other text must parse as a
// Solana address.
Result<IdentityView, std::string> desk_identity(DeskState& state, const std::string& address) {
  const auto trimmed = trim_space(address);
  chain::Address wallet{};
  if (!trimmed.empty()) {
    const auto parsed = parse_solana_address(trimmed);
    if (!parsed) return unexpected(parsed.error());
    wallet = *parsed;
  } else {
    if (!state.profile_engine) return unexpected(std::string(kNoProfile));
    wallet = state.profile_engine->wallet();
  }
  auto view = identity_view(state, wallet);
  if (view) return view;
  // Network failures get one fixed sentence; other errors are wrapped with their own text.
  if (network_error_text(view.error())) return unexpected(std::string("The record could not be read because the network could not be reached."));
  return unexpected(fmt::format("The record could not be read: {}.", view.error()));
}

Result<IdentityView, std::string> desk_register(DeskState& state) {
  {
    state.progress->set("record");
    ProgressGuard guard{*state.progress};
    if (auto r = register_device(state); !r) return unexpected(r.error());
  }
  // This is reached only after registration succeeded, and the cached finalized slot is dropped
  // before the view is read.
  state.finalized_cache.reset();
  if (!state.profile_engine) return unexpected(std::string(kNoProfile));
  return identity_view(state, state.profile_engine->wallet());
}

}  // namespace tessary::desk
