// The benchmarks' main: Google Benchmark's own, except that a case that ends with an error fails the
// program, and that TESSARY_BENCH_ONCE runs every case once at its shortest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/runs.hpp"

namespace tessary::bench {

bool run_once() {
  static const bool once = [] {
    const char* v = std::getenv("TESSARY_BENCH_ONCE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return once;
}

}  // namespace tessary::bench

namespace {

// Shows every run as the chosen display would and keeps the name and message of each failed one.
class FailureWatch final : public benchmark::BenchmarkReporter {
 public:
  explicit FailureWatch(benchmark::BenchmarkReporter& shown) : shown_(shown) {}

  bool ReportContext(const Context& context) override {
    shown_.SetOutputStream(&GetOutputStream());
    shown_.SetErrorStream(&GetErrorStream());
    return shown_.ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) failures.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    shown_.ReportRuns(runs);
  }
  void Finalize() override { shown_.Finalize(); }

  std::vector<std::string> failures;

 private:
  benchmark::BenchmarkReporter& shown_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // Ahead of the caller's own flags, which may still set a longer time.
  std::string shortest = "--benchmark_min_time=0";
  if (tessary::bench::run_once()) args.insert(args.begin() + 1, shortest.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // The library keeps the default display reporter for the life of the program.
  FailureWatch watch(*benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&watch);
  benchmark::Shutdown();
  for (const auto& failure : watch.failures) std::fprintf(stderr, "failed: %s\n", failure.c_str());
  return watch.failures.empty() ? 0 : 1;
}
