// The file ledger at 1,000, 10,000 and 100,000 posts: a post, a listing from a recent cursor and the
// current slot (each reads only what was appended since the process last looked), the first call of
// a new process (which reads the whole journal), and filling an empty ledger with 10,000 posts. Then
// the Solana codec's costs per derived address, read transaction and post-room answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/runs.hpp"
#include "chain/file_ledger.hpp"
#include "chain/posting.hpp"
#include "chain/solana_codec.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/payer.hpp"
#include "tools/fake_clock.hpp"

namespace tessary::chain {
namespace {

constexpr std::int64_t kGenesis = 1'700'000'000'000;

Address filled(std::uint8_t b) {
  Address a;
  a.fill(b);
  return a;
}

std::filesystem::path fresh_folder(const char* name) {
  std::string templ = (std::filesystem::temp_directory_path() / name).string();
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

// A folder whose journal holds `posts` posts of 100 bytes, spread over 100 tags; written directly
// rather than post by post.
struct Journal {
  explicit Journal(int posts) : dir(fresh_folder("ledger-bench-XXXXXX")) {
    auto opened = open_file_ledger(dir, filled(0x11), clock);
    if (!opened) std::abort();
    ledger = *opened;
    std::ofstream out(dir / "ledger.log", std::ios::binary);
    for (int i = 0; i < posts; ++i) {
      const auto slot = static_cast<std::uint64_t>(i + 1);
      JournalRecord r{slot, file_signature(slot), filled(0x11), slot_block_time(ledger.genesis_ms, slot),
                      {PostInstruction{{filled(static_cast<std::uint8_t>(i % 100))}, Bytes(100, 0xAB)}}};
      const Bytes b = *encode_journal_record(r);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
  }
  ~Journal() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  tools::FakeClock clock{kGenesis};
  std::filesystem::path dir;
  FileLedger ledger;
};

// One journal per size and use, made on first need. `fresh` ones are never read by this process.
Journal& journal(int posts, bool fresh = false) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Journal>> made;
  auto& j = made[{posts, fresh}];
  if (!j) j = std::make_unique<Journal>(posts);
  return *j;
}

void BM_FilePost(benchmark::State& state) {
  const FileLedger& l = journal(static_cast<int>(state.range(0))).ledger;
  const std::vector<PostInstruction> post{PostInstruction{{filled(7)}, Bytes(100, 0xCD)}};
  (void)file_current_slot(l);  // this process has read the journal once already
  for (auto _ : state) {
    auto r = file_post(l, post);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_FilePost)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// What a sync asks: the posts at a tag after a cursor 1,000 slots back (ten posts).
void BM_FileListPostsAtTag(benchmark::State& state) {
  const auto posts = static_cast<std::uint64_t>(state.range(0));
  const FileLedger& l = journal(static_cast<int>(posts)).ledger;
  Pos cursor{posts - 1000, {}, 0xFFFF};
  cursor.signature.fill(0xFF);
  (void)file_current_slot(l);
  for (auto _ : state) {
    auto page = file_list_posts_at_tag(l, filled(42), cursor, 1000);
    if (!page || page->posts.size() != 10) state.SkipWithError("not ten posts");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_FileListPostsAtTag)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_FileCurrentSlot(benchmark::State& state) {
  const FileLedger& l = journal(static_cast<int>(state.range(0))).ledger;
  (void)file_current_slot(l);
  for (auto _ : state) benchmark::DoNotOptimize(file_current_slot(l));
}
BENCHMARK(BM_FileCurrentSlot)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The first call of a new process reads the whole journal: timed inside a child that has never
// looked at it.
void BM_FileFirstCall(benchmark::State& state) {
  const FileLedger& l = journal(static_cast<int>(state.range(0)), true).ledger;
  double child_cpu = 0;
  double child_faults = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      timespec cpu0{}, cpu1{};
      rusage use0{}, use1{};
      getrusage(RUSAGE_SELF, &use0);
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
      const auto start = std::chrono::steady_clock::now();
      const bool ok = file_list_posts_at_tag(l, filled(42), std::nullopt, 1).has_value();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
      getrusage(RUSAGE_SELF, &use1);
      const double sent[3] = {ok ? seconds : -1,
                              static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9,
                              static_cast<double>(use1.ru_minflt - use0.ru_minflt)};
      _exit(write(fds[1], sent, sizeof sent) == sizeof sent ? 0 : 1);
    }
    double got[3] = {-1, 0, 0};
    if (read(fds[0], got, sizeof got) != sizeof got || got[0] < 0) state.SkipWithError("child failed");
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    state.SetIterationTime(got[0]);
    child_cpu += got[1];
    child_faults += got[2];
  }
  // The child's own processor time: what the call costs when the machine is not shared.
  state.counters["child_cpu_ms"] = benchmark::Counter(child_cpu * 1000, benchmark::Counter::kAvgIterations);
  // Page faults are most of a whole read's cost on a virtual machine.
  state.counters["child_faults"] = benchmark::Counter(child_faults, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FileFirstCall)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Filling an empty ledger post by post.
void BM_FileFill(benchmark::State& state) {
  const std::vector<PostInstruction> post{PostInstruction{{filled(7)}, Bytes(100, 0xCD)}};
  for (auto _ : state) {
    state.PauseTiming();
    tools::FakeClock clock{kGenesis};
    const auto dir = fresh_folder("ledger-fill-XXXXXX");
    auto l = open_file_ledger(dir, filled(0x11), clock);
    if (!l) std::abort();
    state.ResumeTiming();
    for (int i = 0; i < state.range(0); ++i) {
      if (!file_post(*l, post)) state.SkipWithError("post failed");
    }
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FileFill)->Arg(10000)->Iterations(tessary::bench::iterations(2))->Unit(benchmark::kMillisecond);

// The record-address derivation: SHA-256 and a curve check per bump tried.
void BM_FindProgramAddress(benchmark::State& state) {
  const Address program = filled(0x90);
  Address wallet = filled(0x33);
  for (auto _ : state) {
    ++wallet[0];
    auto found = find_program_address({as_bytes("id"), BytesView(wallet)}, program);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindProgramAddress)->Unit(benchmark::kMicrosecond);

// What the reader does with each listed transaction before its posts are taken: parse, then
// verify the fee payer's signature over the message.
void BM_ParseAndVerifyTransaction(benchmark::State& state) {
  SecretArray<32> seed(Bytes(32, 0x21));
  const auto payer = crypto::payer_from_seed(seed);
  const auto m = *compile_post_message(payer.public_key(), filled(0x70),
                                       {PostInstruction{{filled(0x7A)}, Bytes(static_cast<std::size_t>(state.range(0)), 1)}});
  const Bytes message = *encode_v1_message(m, filled(0x44));
  const Bytes tx = encode_v1_transaction(message, payer.sign(message));
  for (auto _ : state) {
    const auto parsed = parse_transaction(tx);
    const auto signed_bytes = signed_message_bytes(tx);
    benchmark::DoNotOptimize(crypto::ed25519_verify(parsed->account_keys[0], *signed_bytes, parsed->first_signature));
  }
}
BENCHMARK(BM_ParseAndVerifyTransaction)->Arg(1)->Arg(3000)->Unit(benchmark::kMicrosecond);

// Computed afresh on every call: twelve compiles of a one-tag post.
void BM_PostRoom(benchmark::State& state) {
  ChainClient c;
  c.program = filled(0x70);
  for (auto _ : state) benchmark::DoNotOptimize(rpc_post_room(c, filled(0x21)));
}
BENCHMARK(BM_PostRoom)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessary::chain
