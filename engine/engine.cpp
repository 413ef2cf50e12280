/*
 * Creates and opens the Engine that owns one profile's store, device keys, ledger handles,
 * identity source, clock and RNG. Both paths refuse an RPC fee payer that is the profile's wallet.
 * Opening then marks every queued message post as in doubt. save_state and reload_state wrap the
 * store calls, and a reload marks those posts in doubt again. The remaining helpers turn clock,
 * group and identity reads into engine errors and build the per-step OperationContext.
 */
#include "engine/engine.hpp"

#include "chain/chain_client.hpp"
#include "chain/services.hpp"
#include "store/error.hpp"

namespace tessary::engine {

namespace {
constexpr std::string_view kFeePayerIsWallet =
    "the ledger's fee payer is this profile's own wallet: posts it paid for would tie the wallet to every "
    "message on chain; use a separate fee payer";
}  // namespace

// Only the clock and RNG pointers are copied out of env, so the objects they point to must outlive
// the engine.
Engine::Engine(store::ProfileStore store, core::DeviceKeyPair device, chain::LedgerHandle ledger,
               chain::LedgerHandle second_source, chain::IdentitySource identities, const EngineEnv& env)
    : store_(std::move(store)),
      device_(std::move(device)),
      ledger_(std::move(ledger)),
      second_source_(std::move(second_source)),
      identities_(std::move(identities)),
      limits_(env.limits),
      clock_(env.clock),
      rng_(env.rng) {}

Status<EngineError> check_fee_payer(const Bytes32& wallet, const chain::LedgerHandle& ledger,
                                    const chain::LedgerHandle& second_source) {
  // A handle whose rpc() is null is skipped, so a handle without RPC never triggers this refusal.
  for (const auto* handle : {&ledger, &second_source}) {
    if (const auto* rpc = handle->rpc(); rpc && rpc->payer.public_key() == wallet) {
      return unexpected(EngineError::refused(std::string(kFeePayerIsWallet)));
    }
  }
  return {};
}

Result<Engine, EngineError> create_engine(const std::filesystem::path& folder, const store::KeyKeeperChoice& choice,
                                          const Bytes32& wallet, chain::LedgerHandle ledger,
                                          chain::LedgerHandle second_source, chain::IdentitySource identities,
                                          const EngineEnv& env) {
  auto device = core::generate_device_key_pair(*env.rng);
  if (!device) return unexpected(EngineError(device.error()));
  if (auto ok = check_fee_payer(wallet, ledger, second_source); !ok) return unexpected(ok.error());
  // A new profile's records start empty apart from the wallet.
  store::Records records;
  records.wallet = wallet;
  auto state = store::create_state(folder, *device, std::move(records), choice, env.store);
  if (!state) return unexpected(EngineError(state.error()));
  return Engine(std::move(*state), std::move(*device), std::move(ledger), std::move(second_source),
                std::move(identities), env);
}

Result<Engine, EngineError> open_engine(const std::filesystem::path& folder, const store::KeyKeeperChoice& choice,
                                        chain::LedgerHandle ledger, chain::LedgerHandle second_source,
                                        chain::IdentitySource identities, const EngineEnv& env) {
  // On each early return the opened store is dropped, which closes the lock and zeroes the keys.
  auto state = store::open_state(folder, choice, env.store);
  if (!state) return unexpected(EngineError(state.error()));
  // The stored wallet is checked here, so a profile opened with a fee payer equal to its own
  // wallet fails after the store was already opened.
  if (auto ok = check_fee_payer(state->records.wallet, ledger, second_source); !ok) return unexpected(ok.error());
  auto device = store::load_device_key_pair(*state);
  if (!device) return unexpected(EngineError(device.error()));
  Engine engine(std::move(*state), std::move(*device), std::move(ledger), std::move(second_source),
                std::move(identities), env);
  engine.doubt_queued_posts();
  return engine;
}

// Only entries with a Message purpose are tracked. Commit and invite entries never enter the set.
void Engine::doubt_queued_posts() {
  posts_in_doubt_.clear();
  for (const auto& entry : store_.records.outbox) {
    if (const auto* m = std::get_if<store::OutboxPurpose::Message>(&entry.purpose.value)) posts_in_doubt_.insert(m->id);
  }
}

Result<std::uint64_t, EngineError> now_seconds(const Clock& clock) {
  const auto ms = clock.wall_millis();
  if (ms < 0) return unexpected(EngineError::refused("the clock is before 1970"));
  // The division truncates, so 1999 ms gives 1 second.
  return static_cast<std::uint64_t>(ms / 1000);
}

Result<mls::Group, EngineError> load_group(mls::KeyValueStore& storage, BytesView conversation_id) {
  auto group = mls::Group::load(storage, conversation_id);
  if (group) return std::move(*group);
  // Only NotFound keeps its meaning; every other MLS failure becomes the same generic loading
  // error.
  if (group.error() == mls::MlsError::NotFound) return unexpected(EngineError::not_found("the group's state"));
  return unexpected(EngineError::mls("loading a group"));
}

void reset_give_up_marks(const Engine& engine) {
  engine.ledger().reset_rpc_round();
  engine.second_source().reset_rpc_round();
  engine.identities().reset_identity_rpc_round();
}

Status<EngineError> save_state(Engine& engine) {
  if (auto ok = store::save_state(engine.store_); !ok) return unexpected(EngineError(ok.error()));
  return {};
}

Status<EngineError> reload_state(Engine& engine) {
  if (auto ok = store::reload_state(engine.store_); !ok) return unexpected(EngineError(ok.error()));
  engine.doubt_queued_posts();
  return {};
}

// post_room is read once per context. The fetched posts and identity records start empty for each
// step.
Result<OperationContext, EngineError> make_context(Engine& engine) {
  auto room = engine.ledger().post_room();
  if (!room) return unexpected(EngineError(room.error()));
  return OperationContext{engine.storage(), engine.device(), engine.ledger(), engine.second_source(),
                          engine.identities(), engine.rng(), engine.clock(), *room, {}, {}};
}

Result<std::optional<chain::IdentityRecord>, EngineError> read_identity_cached(OperationContext& context,
                                                                               const Bytes32& wallet) {
  // A cache hit may be an empty optional, meaning the wallet has no record. Errors return before
  // the emplace, so the next call asks again.
  if (auto it = context.identity_records.find(wallet); it != context.identity_records.end()) return it->second;
  auto record = chain::read_identity_record(context.identities, wallet);
  if (!record) return unexpected(EngineError(record.error()));
  context.identity_records.emplace(wallet, *record);
  return std::move(*record);
}

}  // namespace tessary::engine
