// The engine's benchmarks, over the in-process two-source ledger.
#include <benchmark/benchmark.h>

#include "tools/two_source_ledger.hpp"

namespace {

using namespace tessary;

chain::Address tag_of(std::uint8_t b) {
  chain::Address a;
  a.fill(b);
  return a;
}

// The cost of one view's page of 500 posts, the floor under every dual-source listing.
void BM_FakeListingOf500(benchmark::State& state) {
  tools::TwoSourceLedger fake;
  const auto tag = tag_of(7);
  for (std::uint64_t i = 0; i < 500; ++i) fake.add_post(tag, Bytes(64, static_cast<std::uint8_t>(i)));
  const auto one = fake.one();
  for (auto _ : state) {
    auto page = one.list_posts_at_tag(tag, std::nullopt, 500);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_FakeListingOf500)->Unit(benchmark::kMicrosecond);

}  // namespace
