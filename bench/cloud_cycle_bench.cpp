// An idle sync cycle (nothing to fetch, apply or send, uploads on) of a session over the cloud
// folder, against one bare change fetch of the same gateway into a sink that keeps nothing,
// sampled alternately in one run (--benchmark_filter=CloudCycle). The ratio says what a cycle's
// result collection, unknown-send check, quarantine retry, reconcile and publishing pass cost on
// top of the one fetch it cannot do without.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cloudkeys/in_memory_cloud_key_seed_store.h"
#include "cloudkit/cloud_database_gateway.h"
#include "cloudsync/cloud_sync_coordinator.h"
#include "db/connection.h"
#include "paired_samples.h"
#include "synced_file.h"

namespace {

using namespace kivo;

class BenchLibrary final : public CloudSyncLibrary {
 public:
  BenchLibrary(AppDatabase database, AppPaths paths)
      : database_(std::move(database)), paths_(std::move(paths)) {}
  AppDatabase database() const override { return database_; }
  AppPaths paths() const override { return paths_; }
  SyncLaunchPolicy syncPolicy() const override { return SyncLaunchPolicy::enabled; }
  std::string makeBackup() override { return {}; }
  std::shared_ptr<SyncCommitCoordinator> commitCoordinator() override { return nullptr; }
  void commitOpenSessions() override {}
  CloudJournalRecoveryState journalRecoveryState() override {
    return CloudJournalRecoveryState::ready;
  }
  bool runAwaitingSyncKey(const std::function<bool()>& operation) override { return operation(); }
  void unlockNotes(const std::string&) override {}
  void allowSealedJournalMoveAside() override {}

 private:
  AppDatabase database_;
  AppPaths paths_;
};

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
  bench::BenchFolder folder("kivo-cloud-cycle-bench");
  const AppPaths paths{folder.path() / "Library"};
  paths.createDirectories();
  const AppDatabase db(paths.databaseURL());
  CloudSyncStore gatewayStore(db);
  CloudDatabaseGateway::Options options;
  options.pinDirectory = paths.root / "CloudGatewayPins";
  LocalCloudGateway gateway(folder.path() / "Cloud", gatewayStore, options);
  gateway.prepare();
  BenchLibrary library(db, paths);
  InMemoryCloudKeySeedStore seeds(std::make_shared<InMemoryCloudKeychain>(), "library.bench");
  SystemClock clock;
  CloudSyncCoordinator coordinator(CloudSyncCoordinator::Services{
      .library = library,
      .gateway = gateway,
      .seeds = seeds,
      .probe = seeds,
      .configuration = CloudKitConfiguration{"iCloud.bench", "KivoNotes"},
      .clock = clock,
  });
  const std::optional<AccountKeys> keys =
      coordinator.resolveKeys(RecoveryChoice::acknowledgedRisk(), true).keys;
  if (!keys) {
    state.SkipWithError("no keys");
    return;
  }
  gatewayStore.bindAccount(keys->accountID, "iCloud.bench", "KivoNotes",
                           gateway.accountState().userHash);
  db.write([](Connection& c) { c.execute("UPDATE sync_control SET enabled=1 WHERE id=1"); });
  const CloudSyncSession session = coordinator.makeSession(*keys);
  // The first cycle takes in the key bundle and stores the change token.
  session.runCycle(true, nullptr, std::nullopt);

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
