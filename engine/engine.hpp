#pragma once
// The conversation engine's whole state for one open profile, how it is created and opened, and the
// save-and-reload discipline every entry point follows.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <type_traits>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "chain/identity.hpp"
#include "chain/ledger.hpp"
#include "core/device.hpp"
#include "engine/error.hpp"
#include "mls/group.hpp"
#include "store/key_keeper.hpp"
#include "store/profile_store.hpp"

namespace tessary::engine {

using store::Bytes32;

struct EngineLimits {
  std::uint64_t requests_waiting = 50;     // requests kept waiting; beyond it the oldest go
  std::uint64_t inbox_fetch_budget = 2000; // transaction fetches of the inbox reader per sync
  std::uint64_t inbox_new_limit = 1000;    // new inbox transactions read per sync
  bool operator==(const EngineLimits&) const = default;
};

// What the engine takes from its surroundings; tests replace each.
struct EngineEnv {
  const Clock* clock = &system_clock();
  Rng* rng = &system_rng();
  store::StoreEnv store;  // file operations and randomness of the profile store
  EngineLimits limits;
};

class Engine {
 public:
  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;

  store::Records& records() noexcept { return store_.records; }
  const store::Records& records() const noexcept { return store_.records; }
  store::LibraryStorage& storage() const noexcept { return store_.storage(); }
  const std::filesystem::path& folder() const noexcept { return store_.folder(); }
  const core::DeviceKeyPair& device() const noexcept { return device_; }
  const ByteArray<32>& device_key() const noexcept { return device_.public_key; }
  const Bytes32& wallet() const noexcept { return store_.records.wallet; }
  std::size_t outbox_len() const noexcept { return store_.records.outbox.size(); }
  const chain::LedgerHandle& ledger() const noexcept { return ledger_; }
  const chain::LedgerHandle& second_source() const noexcept { return second_source_; }
  const chain::IdentitySource& identities() const noexcept { return identities_; }
  const EngineLimits& limits() const noexcept { return limits_; }
  const Clock& clock() const noexcept { return *clock_; }
  Rng& rng() const noexcept { return *rng_; }
  // Ids of queued messages whose post may already stand on the ledger unrecorded: queued when the
  // state was last read from the file, or last posted with a failure that does not rule landing out.
  // Kept in memory only; each is looked for once before it is posted again.
  std::set<std::uint64_t>& posts_in_doubt() noexcept { return posts_in_doubt_; }

 private:
  Engine(store::ProfileStore store, core::DeviceKeyPair device, chain::LedgerHandle ledger,
         chain::LedgerHandle second_source, chain::IdentitySource identities, const EngineEnv& env);
  friend Result<Engine, EngineError> create_engine(const std::filesystem::path&, const store::KeyKeeperChoice&,
                                                   const Bytes32&, chain::LedgerHandle, chain::LedgerHandle,
                                                   chain::IdentitySource, const EngineEnv&);
  friend Result<Engine, EngineError> open_engine(const std::filesystem::path&, const store::KeyKeeperChoice&,
                                                 chain::LedgerHandle, chain::LedgerHandle, chain::IdentitySource,
                                                 const EngineEnv&);
  friend Status<EngineError> save_state(Engine&);
  friend Status<EngineError> reload_state(Engine&);
  // After the records were read from the file: every queued message post is in doubt.
  void doubt_queued_posts();

  // The store's shared_storage() is never handed out: a second owner would keep the keys alive
  // after the engine is gone.
  store::ProfileStore store_;
  core::DeviceKeyPair device_;
  chain::LedgerHandle ledger_;
  chain::LedgerHandle second_source_;
  chain::IdentitySource identities_;
  EngineLimits limits_;
  const Clock* clock_;
  Rng* rng_;
  std::set<std::uint64_t> posts_in_doubt_;
};

Result<Engine, EngineError> create_engine(const std::filesystem::path& folder, const store::KeyKeeperChoice& choice,
                                          const Bytes32& wallet, chain::LedgerHandle ledger,
                                          chain::LedgerHandle second_source, chain::IdentitySource identities,
                                          const EngineEnv& env = {});
// On a failure after the state opened, the opened store is dropped (lock closed, keys zeroed).
Result<Engine, EngineError> open_engine(const std::filesystem::path& folder, const store::KeyKeeperChoice& choice,
                                        chain::LedgerHandle ledger, chain::LedgerHandle second_source,
                                        chain::IdentitySource identities, const EngineEnv& env = {});

// Refused when an RPC handle's fee payer is the wallet itself: its posts would name the wallet.
Status<EngineError> check_fee_payer(const Bytes32& wallet, const chain::LedgerHandle& ledger,
                                    const chain::LedgerHandle& second_source);

// Whole seconds since the UNIX epoch; a clock before 1970 is refused.
Result<std::uint64_t, EngineError> now_seconds(const Clock& clock);

// The conversation's group. Load it afresh in each step: a reload replaces the storage under it.
Result<mls::Group, EngineError> load_group(mls::KeyValueStore& storage, BytesView conversation_id);

// Lets every RPC source that gave up in an earlier command be asked again.
void reset_give_up_marks(const Engine& engine);

// Writes the whole state file; a failure is Store.
Status<EngineError> save_state(Engine& engine);
// Puts back what the state file holds; a failure is Store and leaves memory as it was.
Status<EngineError> reload_state(Engine& engine);

// Runs one step of an entry point. When it fails, memory returns to the last save and the step's
// error is returned (the reload's own error when the reload fails). The step may save on its way.
template <class F>
std::invoke_result_t<F&> guard_step(Engine& engine, F&& step) {
  auto result = step();
  if (!result) {
    if (auto reloaded = reload_state(engine); !reloaded) return unexpected(reloaded.error());
  }
  return result;
}

// The one wrapper of every entry point that changes state: the body runs as a guarded step, then the
// whole state is saved once more. A failure of that last save is returned without a reload, so
// memory keeps the body's changes.
template <class F>
std::invoke_result_t<F&> with_state(Engine& engine, F&& body) {
  auto result = guard_step(engine, body);
  if (!result) return result;
  if (auto saved = save_state(engine); !saved) return unexpected(saved.error());
  return result;
}

// A transaction fetched in this step, by tag and signature.
struct FetchKey {
  chain::Address tag{};
  chain::Signature signature{};
  auto operator<=>(const FetchKey&) const = default;
};

// What the reading and MLS steps of one engine step share. Lives only as long as that step.
struct OperationContext {
  store::LibraryStorage& storage;
  const core::DeviceKeyPair& device;
  const chain::LedgerHandle& ledger;         // read source one; every post goes here
  const chain::LedgerHandle& second_source;  // read source two
  const chain::IdentitySource& identities;
  Rng& rng;
  const Clock& clock;
  std::uint64_t post_room = 0;  // of `ledger`
  std::map<FetchKey, std::vector<chain::LedgerPost>> fetched;  // posts found in this step
  std::map<Bytes32, std::optional<chain::IdentityRecord>> identity_records;  // read in this step
};

// Reads `ledger`'s post room, which on every back end needs no network.
Result<OperationContext, EngineError> make_context(Engine& engine);

// A wallet's identity record, read once per step; a failure is Identity and is not kept.
Result<std::optional<chain::IdentityRecord>, EngineError> read_identity_cached(OperationContext& context,
                                                                               const Bytes32& wallet);

}  // namespace tessary::engine
