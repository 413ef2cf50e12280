#pragma once
// Profiles on one file ledger with an identity folder, each an Engine on a fake clock: what the
// start, inbox and sync tests and the end-to-end scenarios drive.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chain/file_ledger.hpp"
#include "chain/identity_directory.hpp"
#include "chain/services.hpp"
#include "engine/engine.hpp"
#include "store/key_keeper.hpp"
#include "tools/fake_clock.hpp"
#include "tools/filled.hpp"
#include "tools/memory_key_store.hpp"
#include "tools/temp_dir.hpp"

namespace tessary::engine::testing {

using tools::filled;

inline std::string text_of(const EngineError& e) { return to_string(e); }

// One profile: its folder, wallet and, while open, its engine.
struct Profile {
  std::filesystem::path folder;
  store::Bytes32 wallet{};
  std::optional<Engine> engine;

  Engine& operator*() { return *engine; }
  Engine* operator->() { return &*engine; }
};

class FileLedgerWorld {
 public:
  FileLedgerWorld() {
    auto ids = chain::open_identity_directory(dir_.path() / "identities");
    EXPECT_TRUE(ids);
    identities_ = *ids;
  }

  tools::FakeClock& clock() { return clock_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  chain::LedgerHandle handle(const store::Bytes32& poster) {
    auto l = chain::open_file_ledger(dir_.path() / "ledger", poster, clock_);
    EXPECT_TRUE(l) << (l ? "" : l.error().text());
    return chain::LedgerHandle(*l);
  }

  EngineEnv env(store::StoreEnv store = {}) {
    EngineEnv e;
    e.clock = &clock_;
    e.store = store;
    return e;
  }

  // A new profile whose device is in its wallet's identity record.
  Profile create(const std::string& name, std::uint8_t wallet_fill, bool registered = true) {
    Profile p{dir_.path() / name, filled(wallet_fill), {}};
    auto e = create_engine(p.folder, keeper(), p.wallet, source(p.wallet), source(p.wallet),
                           chain::IdentitySource(identities_), env());
    EXPECT_TRUE(e) << (e ? "" : text_of(e.error()));
    p.engine.emplace(std::move(*e));
    if (registered) enroll(p.wallet, p.engine->device_key());
    return p;
  }

  void enroll(const store::Bytes32& wallet, const store::Bytes32& device) {
    auto slot = chain::current_slot(handle(wallet));
    ASSERT_TRUE(slot);
    ASSERT_TRUE(chain::file_add_device(identities_, wallet, device, *slot));
  }

  // Closes and opens the profile again from its folder.
  void reopen(Profile& p, store::StoreEnv store = {}) {
    p.engine.reset();
    auto e = open_engine(p.folder, keeper(), source(p.wallet), source(p.wallet), chain::IdentitySource(identities_),
                         env(store));
    ASSERT_TRUE(e) << text_of(e.error());
    p.engine.emplace(std::move(*e));
  }

  // Moves the ledger's clock, so slots pass and windows close.
  void pass_slots(std::uint64_t slots) {
    clock_.advance(std::chrono::milliseconds(static_cast<std::int64_t>(slots * chain::kSlotMillis)));
  }

  // A read source of a profile: the ledger itself, or what `wrap` puts between them.
  chain::LedgerHandle source(const store::Bytes32& wallet) {
    return wrap ? wrap(wallet, handle(wallet)) : handle(wallet);
  }
  std::function<chain::LedgerHandle(const store::Bytes32& wallet, chain::LedgerHandle)> wrap;

  store::KeyKeeperChoice keeper() const { return store::KeyKeeperChoice::supplied(keys_); }

 private:
  test_support::TempDir dir_{"tessary-engine"};
  tools::FakeClock clock_;
  std::shared_ptr<tools::MemoryKeyStore> keys_ = std::make_shared<tools::MemoryKeyStore>();
  chain::IdentityDirectory identities_;
};

}  // namespace tessary::engine::testing
