/*
 * Exercises opening and creating an engine on the fixture's fresh profile folder, and the guards
 * around its saved state. Refused opens and creates are checked to release the folder's lock: the
 * profile is opened again afterwards, or no state file is written. A device key whose public half
 * belongs to another pair, or two threads opening one folder, surface as store errors. A failed
 * step reloads memory from the last saved file, but a failure of the step's final save leaves
 * memory as the step left it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "chain/chain_client.hpp"
#include "crypto/payer.hpp"
#include "engine/engine.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tools/faulty_file_ops.hpp"

namespace tessary::engine {
namespace {

using testing::EngineTest;
using testing::wallet_of;

// Fills the whole 32-byte seed with b, so the same b always yields the same payer keypair.
crypto::PayerKeypair payer(std::uint8_t b) {
  SecretArray<32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = b;
  return crypto::payer_from_seed(seed);
}

// The wallet equal to the payer's public key, making that payer the profile's own fee payer.
Bytes32 wallet_paying(const crypto::PayerKeypair& p) { return p.public_key(); }

TEST_F(EngineTest, AWalletThatPaysTheRpcFeesIsRefusedAndTheLockComesFree) {
  ASSERT_TRUE(create(wallet_paying(payer(0x21))));
  engine_.reset();
  auto rpc = chain::open_rpc_ledger("http://127.0.0.1:9/", wallet_of(0x70), payer(0x21));
  // Round 0 puts the rpc ledger in the first source and round 1 in the second, so the refusal is
  // checked in either position.
  for (int which = 0; which < 2; ++which) {
    auto one = which == 0 ? chain::LedgerHandle(rpc) : fake.one();
    auto two = which == 1 ? chain::LedgerHandle(rpc) : fake.two();
    auto e = open_engine(folder(), store::KeyKeeperChoice::profile_folder(), one, two, identities(), env);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), EngineError::Kind::Refused);
    // rfind at position 0 checks that the message begins with this text.
    EXPECT_EQ(to_string(e.error()).rfind("refused: the ledger's fee payer is this profile's own wallet", 0), 0u);
  }
  // A count of one means only this local still holds the ledger; a handle kept by a failed open
  // would raise it.
  EXPECT_EQ(rpc.use_count(), 1) << "a failed open keeps no handle";
  // A separate fee payer opens the same profile, so the failed opens released the lock.
  auto other = chain::open_rpc_ledger("http://127.0.0.1:9/", wallet_of(0x70), payer(0x22));
  EXPECT_TRUE(open_engine(folder(), store::KeyKeeperChoice::profile_folder(), chain::LedgerHandle(other),
                          chain::LedgerHandle(other), identities(), env));

  auto refused = create_engine(dir.path() / "second", store::KeyKeeperChoice::profile_folder(),
                               wallet_paying(payer(0x21)), fake.one(), chain::LedgerHandle(rpc), identities(), env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Refused);
  // The refused create must leave no state file in the new folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "second" / "state.bin"));
}

TEST_F(EngineTest, TheSameProfileOpensOnAFileLedger) {
  const auto wallet = wallet_of(0x33);
  ASSERT_TRUE(create(wallet));
  chain::LedgerHandle file(chain::FileLedger{dir.path() / "ledger"});
  auto e = open_engine(folder(), store::KeyKeeperChoice::profile_folder(), file, file, identities(), env);
  ASSERT_TRUE(e) << to_string(e.error());
  EXPECT_EQ(e->wallet(), wallet);
  EXPECT_EQ(e->outbox_len(), 0u);
  EXPECT_EQ(e->limits(), (EngineLimits{50, 2000, 1000}));
}

TEST_F(EngineTest, KeyHalvesThatDoNotBelongTogetherAreAStoreErrorAndFreeTheLock) {
  auto device = core::generate_device_key_pair(rng);
  auto other = core::generate_device_key_pair(rng);
  ASSERT_TRUE(device && other);
  // The two pairs differ because the counting source never repeats a draw, so this gives a public
  // half that does not match the private one.
  device->public_key = other->public_key;
  store::Records records;
  records.wallet = wallet_of(0x44);
  ASSERT_TRUE(store::create_state(folder(), *device, records, store::KeyKeeperChoice::profile_folder(), env.store));
  auto e = open();
  ASSERT_FALSE(e);
  ASSERT_EQ(e.error().kind(), EngineError::Kind::Store);
  EXPECT_EQ(e.error().store()->kind, store::StoreError::Kind::DeviceKey);
  // Opening the store directly succeeds, so the failed engine open left the lock free.
  EXPECT_TRUE(store::open_state(folder(), store::KeyKeeperChoice::profile_folder(), env.store));
}

TEST_F(EngineTest, OnlyOneOfTwoThreadsOpensAFolder) {
  ASSERT_TRUE(create());
  std::optional<Result<Engine, EngineError>> a, b;
  std::thread ta([&] { a.emplace(open()); });
  std::thread tb([&] { b.emplace(open()); });
  ta.join();
  tb.join();
  ASSERT_NE(a->has_value(), b->has_value());
  const auto& failed = a->has_value() ? *b : *a;
  ASSERT_EQ(failed.error().kind(), EngineError::Kind::Store);
  EXPECT_EQ(failed.error().store()->kind, store::StoreError::Kind::InUse);
}

TEST_F(EngineTest, AFailedStepLeavesMemoryEqualToTheFile) {
  auto& e = engine();
  e.records().next_id = 7;
  ASSERT_TRUE(save_state(e));
  // The inner save writes next_id 8; the later 9 and the added package exist only in memory, so
  // the failed step reloads 8, not the 7 saved before it.
  auto r = guard_step(e, [&]() -> Result<int, EngineError> {
    e.records().next_id = 8;
    if (auto s = save_state(e); !s) return unexpected(s.error());
    e.records().next_id = 9;
    e.records().packages.push_back({{1, 2}, true, 1, 2});
    return unexpected(EngineError::refused("no"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::refused("no"));
  EXPECT_EQ(e.records().next_id, 8u);
  EXPECT_TRUE(e.records().packages.empty());
}

TEST_F(EngineTest, AFailedSaveInsideAStepReloadsButAFailedLastSaveKeepsMemory) {
  tools::FaultyFileOps files;
  env.store.files = &files;
  auto& e = engine();
  e.records().next_id = 3;
  ASSERT_TRUE(save_state(e));

  // Makes the next rename onto state.bin fail, so a save cannot replace the file.
  files.fail(tools::FileCall::Rename, EIO, "state.bin");
  auto inner = with_state(e, [&]() -> Result<int, EngineError> {
    e.records().next_id = 4;
    if (auto s = save_state(e); !s) return unexpected(s.error());
    return 1;
  });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().kind(), EngineError::Kind::Store);
  EXPECT_EQ(e.records().next_id, 3u) << "the failed save counts as a failed step";

  files.fail(tools::FileCall::Rename, EIO, "state.bin");
  // This step succeeds and only its final save fails: memory keeps 5 while the file still holds 3,
  // as the reopen below shows.
  auto last = with_state(e, [&]() -> Result<int, EngineError> {
    e.records().next_id = 5;
    return 1;
  });
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), EngineError::Kind::Store);
  EXPECT_EQ(e.records().next_id, 5u) << "the last save's failure is returned without a reload";

  engine_.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened) << to_string(reopened.error());
  EXPECT_EQ(reopened->records().next_id, 3u);
}

TEST_F(EngineTest, SmallGuards) {
  // Minus one millisecond lies before 1970 and is refused.
  clock.set_wall_millis(-1);
  EXPECT_EQ(now_seconds(clock).error(), EngineError::refused("the clock is before 1970"));
  // Milliseconds are cut to whole seconds: 1,700,000,000,999 ms gives 1,700,000,000 s.
  clock.set_wall_millis(1'700'000'000'999);
  EXPECT_EQ(now_seconds(clock).value(), 1'700'000'000u);

  // A group id with no saved state.
  auto g = load_group(engine().storage(), Bytes{1, 2, 3});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), EngineError::not_found("the group's state"));

  // One reset reaches each of the two sources.
  reset_give_up_marks(engine());
  EXPECT_EQ(fake.view(1).count(tools::LedgerOp::Reset), 1u);
  EXPECT_EQ(fake.view(2).count(tools::LedgerOp::Reset), 1u);

  auto ctx = make_context(engine());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->post_room, 3800u);
}

}  // namespace
}  // namespace tessary::engine
