// Posting and listing on a file ledger whose journal already holds 100,000 posts. Every operation
// reads and parses the whole journal under its lock, so the cost per call grows with the journal.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "chain/file_ledger.hpp"
#include "tools/fake_clock.hpp"

namespace tessary::chain {
namespace {

constexpr int kPosts = 100'000;
constexpr std::int64_t kGenesis = 1'700'000'000'000;

Address filled(std::uint8_t b) {
  Address a;
  a.fill(b);
  return a;
}

// A folder whose journal holds kPosts posts of 100 bytes, spread over 100 tags; written directly
// rather than post by post, which would itself cost kPosts journal reads.
struct Journal {
  Journal() {
    std::string templ = (std::filesystem::temp_directory_path() / "ledger-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    auto opened = open_file_ledger(dir, filled(0x11), clock);
    if (!opened) std::abort();
    ledger = *opened;
    std::ofstream out(dir / "ledger.log", std::ios::binary);
    for (int i = 0; i < kPosts; ++i) {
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

Journal& journal() {
  static Journal j;
  return j;
}

void BM_FilePost(benchmark::State& state) {
  const FileLedger& l = journal().ledger;
  const std::vector<PostInstruction> post{PostInstruction{{filled(7)}, Bytes(100, 0xCD)}};
  for (auto _ : state) {
    auto r = file_post(l, post);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_FilePost)->Unit(benchmark::kMillisecond);

void BM_FileListPostsAtTag(benchmark::State& state) {
  const FileLedger& l = journal().ledger;
  for (auto _ : state) {
    auto page = file_list_posts_at_tag(l, filled(42), std::nullopt, 1000);
    if (!page) state.SkipWithError(page.error().text().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_FileListPostsAtTag)->Unit(benchmark::kMillisecond);

void BM_FileCurrentSlot(benchmark::State& state) {
  const FileLedger& l = journal().ledger;
  for (auto _ : state) benchmark::DoNotOptimize(file_current_slot(l));
}
BENCHMARK(BM_FileCurrentSlot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary::chain
