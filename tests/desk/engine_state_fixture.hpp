#pragma once
// A desk state without its thread, holding a real engine whose two read sources are scripted views
// of one in-process chain, so a test sets each source's slot or failure and calls the bodies directly.
// The engine posts through `posts`, which can refuse chosen posts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "chain/identity_directory.hpp"
#include "src/desk/desk_state.hpp"
#include "tools/fake_clock.hpp"
#include "tools/memory_key_store.hpp"
#include "tools/scripted_posts.hpp"
#include "tools/temp_dir.hpp"
#include "tools/two_source_ledger.hpp"

namespace tessary::desk::testing {

struct EngineDeskState {
  test_support::TempDir dir{"tessary-desk-state"};
  std::shared_ptr<tools::MemoryKeyStore> keys = std::make_shared<tools::MemoryKeyStore>();
  tools::FakeClock clock;
  tools::TwoSourceLedger chain;
  std::shared_ptr<tools::ScriptedPosts> posts = std::make_shared<tools::ScriptedPosts>(chain.one());
  DeskState state;

  EngineDeskState() {
    LaunchConfig c;
    c.key_store = store::KeyKeeperChoice::supplied(keys);
    c.profile_dir = dir.path() / "p";
    c.ledger_spec = LedgerSpec{LedgerSpec::Kind::File, (dir.path() / "ledger").native()};
    state.config = c;
    state.progress = std::make_shared<ProgressCell>();
    state.options.clock = &clock;
    state.options.engine.clock = &clock;
    auto ids = chain::open_identity_directory(dir.path());
    EXPECT_TRUE(ids.has_value());
    const chain::IdentitySource source(*ids);
    store::Bytes32 wallet{};
    wallet.fill(0x5A);
    chain.set_slot(100);
    auto made = engine::create_engine(c.profile_dir, c.key_store, wallet, chain::LedgerHandle(posts), chain.two(), source,
                                      state.options.engine);
    EXPECT_TRUE(made.has_value()) << (made ? "" : engine::to_string(made.error()));
    if (made) state.profile_engine.emplace(std::move(*made));
    state.identity_source.emplace(source);
  }
  const std::filesystem::path& folder() const { return state.launch_config()->profile_dir; }
  engine::Engine& engine() { return *state.profile_engine; }
};

}  // namespace tessary::desk::testing
