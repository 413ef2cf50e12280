// The desk's views over large profiles, and one headless command round trip.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>

#include "chain/file_ledger.hpp"
#include "crypto/payer.hpp"
#include "chain/identity_directory.hpp"
#include "src/desk/desk_state.hpp"
#include "tools/chain_sim.hpp"
#include "tools/memory_key_store.hpp"
#include "tools/temp_dir.hpp"

namespace tessary::desk {
namespace {

namespace fs = std::filesystem;

// A desk state with an open profile on a file ledger whose records are filled by hand: the views
// read records only, so no group is needed behind them.
struct BigProfile {
  test_support::TempDir dir{"tessary-bench-desk"};
  DeskState state;

  explicit BigProfile(std::size_t journal_posts = 0) {
    const fs::path ledger_dir = dir.path() / "ledger";
    fs::create_directories(ledger_dir);
    if (journal_posts > 0) write_journal(ledger_dir, journal_posts);
    LaunchConfig config;
    config.key_store = store::KeyKeeperChoice::supplied(std::make_shared<tools::MemoryKeyStore>());
    config.profile_dir = dir.path() / "p";
    config.ledger_spec = LedgerSpec{LedgerSpec::Kind::File, ledger_dir.native()};
    chain::Address wallet{};
    wallet[0] = 1;
    auto one = chain::open_file_ledger(ledger_dir, wallet);
    auto two = chain::open_file_ledger(ledger_dir, wallet);
    auto ids = chain::open_identity_directory(ledger_dir);
    auto engine = engine::create_engine(config.profile_dir, config.key_store, wallet, chain::LedgerHandle(*one),
                                        chain::LedgerHandle(*two), chain::IdentitySource(*ids));
    if (!engine) throw std::runtime_error(engine::to_string(engine.error()));
    state.config = config;
    state.progress = std::make_shared<ProgressCell>();
    state.time_ledger.emplace(*one);
    state.identity_source.emplace(*ids);
    state.profile_engine.emplace(std::move(*engine));
  }

  static void write_journal(const fs::path& ledger_dir, std::size_t posts) {
    Bytes log;
    for (std::size_t i = 0; i < posts; ++i) {
      chain::JournalRecord r;
      r.slot = i + 1;
      r.signature = chain::file_signature(r.slot);
      r.block_time = 1'700'000'000 + i;
      chain::PostInstruction ins;
      ins.tags.push_back(chain::Address{static_cast<std::uint8_t>(i % 251)});
      ins.data = Bytes(285, 7);
      r.instructions.push_back(std::move(ins));
      append(log, *chain::encode_journal_record(r));
    }
    test_support::write_raw(ledger_dir / "ledger.log", log);
  }

  // `chats` conversations of `each` messages, every message on its own slot.
  void fill(std::size_t chats, std::size_t each) {
    auto& records = state.profile_engine->records();
    std::uint64_t next = 0;
    for (std::size_t c = 0; c < chats; ++c) {
      store::ConvRec conv;
      conv.id = Bytes{static_cast<std::uint8_t>(c), 0xAB, 0xCD, 0xEF};
      conv.peer[0] = static_cast<std::uint8_t>(c + 2);
      conv.state = store::ConvState::Active;
      records.conversations.push_back(conv);
      for (std::size_t m = 0; m < each; ++m) {
        store::MsgRec msg;
        msg.id = ++next;
        msg.conv = conv.id;
        msg.outgoing = m % 2 == 0;
        msg.text = "a message of ordinary length, about as long as people write them";
        msg.pos = store::Pos{1 + (next % 19'000), chain::file_signature(next), 0};
        records.messages.push_back(std::move(msg));
      }
    }
    records.next_id = next;
  }
};

void BM_Conversations50Chats10000Messages(benchmark::State& s) {
  BigProfile p;
  p.fill(50, 200);
  for (auto _ : s) {
    auto views = desk_conversations(p.state);
    if (!views || views->size() != 50) s.SkipWithError("conversations failed");
    benchmark::DoNotOptimize(views);
  }
}
BENCHMARK(BM_Conversations50Chats10000Messages)->Unit(benchmark::kMillisecond);

// The first `messages` of a chat asks the ledger for the block time of every slot it shows.
void BM_FirstMessages2000On20000PostLedger(benchmark::State& s) {
  BigProfile p(20'000);
  p.fill(1, 2'000);
  const std::string id = "00abcdef";
  for (auto _ : s) {
    p.state.block_times.clear();
    p.state.finalized_cache.reset();
    auto views = desk_messages(p.state, id);
    if (!views || views->size() != 2'000) s.SkipWithError("messages failed");
    benchmark::DoNotOptimize(views);
  }
}
BENCHMARK(BM_FirstMessages2000On20000PostLedger)->Unit(benchmark::kMillisecond);

// The same chat with its block times read from a JSON-RPC ledger: one getBlockTime a slot, over
// loopback to the simulator. The throttle waits on a fake clock, so this is the calls' own cost.
void BM_FirstMessages2000OnRpcLedger(benchmark::State& s) {
  const auto program = [](std::uint8_t b) {
    chain::Address a{};
    a.fill(b);
    return a;
  };
  tools::LedgerSim sim(program(0x70), program(0x90));
  if (!sim.running()) {
    s.SkipWithError("the ledger simulator did not start");
    return;
  }
  sim.control({{"advance", 20'000}});
  tools::SimTiming timing;
  SecretArray<32> seed;
  seed[0] = 0x21;
  BigProfile p;
  p.fill(1, 2'000);
  p.state.time_ledger.emplace(
      std::make_shared<chain::RpcLedger>(timing.client(sim.url(), program(0x70), true), crypto::payer_from_seed(seed)));
  const std::string id = "00abcdef";
  for (auto _ : s) {
    p.state.block_times.clear();
    p.state.finalized_cache.reset();
    auto views = desk_messages(p.state, id);
    if (!views || views->size() != 2'000 || !views->back().time) s.SkipWithError("messages failed");
    benchmark::DoNotOptimize(views);
  }
}
BENCHMARK(BM_FirstMessages2000OnRpcLedger)->Unit(benchmark::kMillisecond);

// A pasted text far longer than any address, every character in the base58 alphabet: `start`
// must refuse it at once, since the engine thread holds every other command behind it.
void BM_StartWith100000CharacterAddress(benchmark::State& s) {
  BigProfile p;
  const std::string pasted(100'000, 'z');
  for (auto _ : s) {
    auto started = desk_start(p.state, pasted);
    if (started || started.error() != "that is not a Solana address") s.SkipWithError("the text was not refused");
    benchmark::DoNotOptimize(started);
  }
}
BENCHMARK(BM_StartWith100000CharacterAddress)->Unit(benchmark::kMicrosecond);

// `status` through the dispatcher, the engine thread and back.
void BM_StatusRoundTrip(benchmark::State& s) {
  test_support::TempDir dir{"tessary-bench-status"};
  LaunchConfig config;
  config.key_store = store::KeyKeeperChoice::supplied(std::make_shared<tools::MemoryKeyStore>());
  config.profile_dir = dir.path() / "p";
  config.ledger_spec = LedgerSpec{LedgerSpec::Kind::File, (dir.path() / "ledger").native()};
  auto desk = start_engine_thread(config, DeskOptions{});
  auto call = [&](std::string_view name) {
    std::promise<CommandAnswer> done;
    dispatch(*desk, name, "{}", [&](CommandAnswer a) { done.set_value(std::move(a)); });
    return done.get_future().get();
  };
  if (!call("create_profile").ok) s.SkipWithError("no profile");
  for (auto _ : s) {
    auto a = call("status");
    benchmark::DoNotOptimize(a);
  }
  stop_engine_thread(*desk);
}
BENCHMARK(BM_StatusRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessary::desk
