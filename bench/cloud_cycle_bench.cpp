// An idle sync cycle (nothing to fetch, apply or send, uploads on) of a session over the cloud
// folder, against one bare change fetch of the same gateway into a sink that keeps nothing,
// sampled alternately in one run (--benchmark_filter=CloudCycle). The ratio says what a cycle's
// result collection, unknown-send check, quarantine retry, reconcile and publishing pass cost on
// top of the one fetch it cannot do without.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud_bench_library.h"
#include "paired_samples.h"
#include "synced_file.h"

namespace {

using namespace kivo;

// Takes every batch and keeps nothing.
class DiscardingSink final : public CloudChangeSink {
 public:
  void receive(const std::vector<CloudRecord>& records,
               const std::vector<std::string>& deleted) override {
    received += records.size() + deleted.size();
  }
  void saveState(const std::string&) override {}
  void beginFullRefetch() override {}
  void finishFullRefetch() override {}
  std::size_t received = 0;
};

void BM_CloudCycleIdle(benchmark::State& state) {
  bench::BenchFolder cloud("kivo-cloud-cycle-bench");
  InMemoryCloudKeySeedStore seeds(std::make_shared<InMemoryCloudKeyring>(), "library.bench");
  bench::CloudBenchLibrary library("kivo-cloud-cycle-bench", cloud.path() / "Cloud", seeds);
  if (!library.bind()) {
    state.SkipWithError("no keys");
    return;
  }
  const CloudSyncSession& session = library.session();
  LocalCloudGateway& gateway = library.gateway();

  std::vector<double> path, limit;
  bool idle = true;
  bool pathFirst = true;
  DiscardingSink sink;
  for (auto _ : state) {
    for (int sample = 0, n = bench::sampleCount(); sample < n; ++sample) {
      bench::alternately(
          pathFirst,
          [&] {
            CloudCycleReport report;
            path.push_back(bench::millisecondsOf(
                [&] { report = session.runCycle(true, nullptr, std::nullopt); }));
            if (report.rounds != 1 || report.applied != 0 || report.saved != 0) idle = false;
          },
          [&] { limit.push_back(bench::millisecondsOf([&] { gateway.fetchChanges(sink); })); });
    }
  }
  if (!idle) state.SkipWithError("a cycle was not idle");
  bench::report(state, path, limit, 1);
}
BENCHMARK(BM_CloudCycleIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
