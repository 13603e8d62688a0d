#include <benchmark/benchmark.h>

#include "foundation/timestamp.h"

static void BM_FormatTimestamp(benchmark::State& state) {
  auto t = kivo::Timestamp(std::chrono::milliseconds(1'765'000'000'123));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::formatTimestamp(t));
}
BENCHMARK(BM_FormatTimestamp);
