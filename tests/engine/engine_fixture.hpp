#pragma once
// An engine on a fresh profile folder over the two-source fake ledger, with a fake clock and a
// counting random source. The profile key lives in the folder, so no system keyring is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>

#include "base/rng.hpp"
#include "chain/ledger.hpp"
#include "engine/engine.hpp"
#include "tools/fake_clock.hpp"
#include "tools/temp_dir.hpp"
#include "tools/two_source_ledger.hpp"

namespace tessary::engine::testing {

// Counts up from a seed, so every draw differs and every run is the same.
class CountingRng final : public Rng {
 public:
  explicit CountingRng(std::uint8_t start = 1) : next_(start) {}
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_;
};

inline Bytes32 wallet_of(std::uint8_t b) {
  Bytes32 w;
  w.fill(b);
  return w;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    env.clock = &clock;
    env.rng = &rng;
    env.store.rng = &rng;
  }

  chain::IdentitySource identities() const {
    return chain::IdentitySource(chain::IdentityDirectory{dir.path() / "identities"});
  }

  Result<Engine, EngineError> create(const Bytes32& wallet = wallet_of(0x11)) {
    return create_engine(folder(), store::KeyKeeperChoice::profile_folder(), wallet, fake.one(), fake.two(),
                         identities(), env);
  }
  Result<Engine, EngineError> open() {
    return open_engine(folder(), store::KeyKeeperChoice::profile_folder(), fake.one(), fake.two(), identities(),
                       env);
  }
  // Creates the engine or fails the test.
  Engine& engine() {
    if (!engine_) {
      auto e = create();
      if (!e) ADD_FAILURE() << to_string(e.error());
      engine_.emplace(std::move(*e));
    }
    return *engine_;
  }
  std::filesystem::path folder() const { return dir.path() / "profile"; }

  test_support::TempDir dir{"tessary-engine"};
  tools::FakeClock clock;
  CountingRng rng;
  tools::TwoSourceLedger fake;
  EngineEnv env;
  std::optional<Engine> engine_;
};

}  // namespace tessary::engine::testing
