// Publishing 1,000 changed notes of 2 KiB each through the in-memory cloud: the passes that
// seal them, record them in flight, save them in batches and record each landed save (a pass
// takes at most its limit of entities, so ten passes), against sealing the same 1,000 payloads
// alone, sampled alternately in one run (--benchmark_filter=CloudPublish). The ratio says what
// the publishing road costs on top of the sealing it cannot do without.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_store.h"
#include "clouddb/cloud_remote_intake.h"
#include "clouddb/cloud_sync_store.h"
#include "clouddb/in_memory_cloud_gateway.h"
#include "cloudpublish/cloud_publisher.h"
#include "paired_samples.h"
#include "remote_notes.h"
#include "sync/sync_payloads.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 1'000;
constexpr const char* kAccount = "bench-account";

class NoBlobs final : public CloudBlobUploading {
 public:
  void upload(const std::vector<std::string>&, std::stop_token) override {}
};

// A library bound to iCloud with sync on and the notes changed in it.
struct ChangedLibrary {
  explicit ChangedLibrary(const std::vector<std::string>& texts)
      : library("kivo-cloud-publish-bench"),
        db(library.store().db()),
        store(db),
        generation(store.bindAccount(kAccount, "iCloud.bench", "KivoNotes", "hash")) {
    db.write([](Connection& c) { c.execute("UPDATE sync_control SET enabled=1 WHERE id=1"); });
    ids = library.insertNotes(texts);
    // Only the notes count as changed: the tags they brought are taken as sent.
    db.write([](Connection& c) { c.execute("DELETE FROM sync_dirty WHERE entityType<>'note'"); });
  }
  std::int64_t dirtyRows() const {
    return db.read([](Connection& c) {
      return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM sync_dirty").value_or(-1);
    });
  }

  bench::BenchStore library;
  AppDatabase db;
  CloudSyncStore store;
  std::int64_t generation;
  std::vector<std::string> ids;
};

void BM_CloudPublishThousandNotes(benchmark::State& state) {
  const SymmetricKey key = SymmetricKey::random();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kNotes; ++i) texts.push_back(bench::remoteNoteText(i));
  std::vector<double> path, limit;
  std::int64_t saved = 0;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      const auto publish = [&] {
        ChangedLibrary changed(texts);
        const AppPaths& paths = changed.library.store().paths();
        InMemoryCloudDatabase cloud;
        CloudDatabaseGateway::Options options;
        options.pinDirectory = paths.root / "CloudGatewayPins";
        InMemoryCloudGateway gateway(cloud, changed.store, options);
        gateway.prepare();
        const CloudPublisher publisher(changed.db, paths, changed.store, gateway, kAccount, key,
                                       std::make_shared<NoBlobs>(),
                                       std::make_shared<CloudBasicRemoteIntake>(
                                           changed.store, paths.root / "CloudPinned",
                                           [] { return std::chrono::system_clock::now(); }),
                                       {}, nullptr, {});
        path.push_back(bench::millisecondsOf([&] {
          saved = 0;
          while (changed.dirtyRows() > 0) {
            const CloudPublishReport report = publisher.publish();
            if (report.saved == 0) break;
            saved += report.saved;
          }
        }));
      };
      const auto seal = [&] {
        ChangedLibrary changed(texts);
        const CloudPayloadSealer sealer(kAccount, key);
        const std::vector<SyncLoadedPayload> payloads = changed.db.read([&](Connection& c) {
          std::vector<SyncLoadedPayload> loaded;
          for (const std::string& id : changed.ids)
            loaded.push_back(*SyncRemoteValue::loadEncoded({SyncEntityType::note, id, 1, false},
                                                           kAccount, key, c));
          return loaded;
        });
        std::size_t bytes = 0;
        limit.push_back(bench::millisecondsOf([&] {
          for (std::size_t i = 0; i < payloads.size(); ++i)
            bytes += sealer.seal(payloads[i].json, SyncEntityType::note, changed.ids[i]).size();
        }));
        benchmark::DoNotOptimize(bytes);
      };
      bench::alternately(pathFirst, publish, seal);
    }
  }
  if (saved != static_cast<std::int64_t>(kNotes)) state.SkipWithError("not every note was saved");
  bench::report(state, path, limit, static_cast<std::size_t>(saved));
}
BENCHMARK(BM_CloudPublishThousandNotes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
