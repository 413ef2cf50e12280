// Fixed run counts of the benchmarks that set their own. With TESSARY_BENCH_ONCE set, every case runs
// one iteration once: a check that each still runs to its end, not a measurement.
#pragma once

#include <benchmark/benchmark.h>

namespace tessary::bench {

bool run_once();

inline benchmark::IterationCount iterations(benchmark::IterationCount n) { return run_once() ? 1 : n; }
inline int repetitions(int n) { return run_once() ? 1 : n; }

}  // namespace tessary::bench
