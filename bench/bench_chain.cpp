// Posting and listing on a file ledger whose journal already holds 100,000 posts (every operation
// reads and parses the whole journal under its lock, so the cost per call grows with the journal),
// and the Solana codec's costs per derived address, read transaction and post-room answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "chain/file_ledger.hpp"
#include "chain/posting.hpp"
#include "chain/solana_codec.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/payer.hpp"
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
