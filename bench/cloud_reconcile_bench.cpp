// Reconciling 1,000 fetched note versions of 2 KiB each, stored sealed in ck_remote, into an
// empty library: each one listed, read again, opened, given its merge base and applied with its
// pair recorded in the same write, against the bare cloud applier taking the same notes already
// opened, one write each, sampled alternately in one run (--benchmark_filter=CloudReconcile).
// The ratio says what the reconciler's bookkeeping costs on top of the apply itself.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_store.h"
#include "cloudapply/cloud_reconciler.h"
#include "clouddb/cloud_payload_sealer.h"
#include "paired_samples.h"
#include "remote_notes.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_payloads.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 1'000;
constexpr const char* kAccount = "bench-account";
const std::string kInc = "benchIncAAAAAAAAAAAAAA";

void bindLibrary(const AppDatabase& db) {
  db.write([](Connection& c) {
    c.execute("UPDATE sync_control SET accountId=?, backend='cloudkit', enabled=1 WHERE id=1",
              kAccount);
  });
}

std::shared_ptr<const ChangeNotifier> benchNotifier(const AppPaths& paths) {
  // Posted into the bench library, not the user's runtime folder.
  return std::make_shared<ChangeNotifier>("bench-db-changed", paths.root / "notify");
}

void BM_CloudReconcileThousandNotes(benchmark::State& state) {
  const SymmetricKey key = SymmetricKey::random();
  const CloudPayloadSealer sealer(kAccount, key);
  std::vector<SyncNotePayload> payloads;
  std::vector<std::string> sealed;
  for (std::size_t i = 0; i < kNotes; ++i) {
    payloads.push_back(bench::remoteNotePayload(i, bench::remoteNoteText(i)));
    sealed.push_back(sealer.seal(makeSyncJSONEncoder().encode(toJSON(payloads.back())),
                                 SyncEntityType::note, payloads.back().id));
  }
  std::vector<double> path, limit;
  std::size_t reconciled = 0, applied = 0;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      const auto reconcile = [&] {
        bench::BenchStore library("kivo-cloud-reconcile-bench");
        const AppDatabase& db = library.store().db();
        const AppPaths& paths = library.store().paths();
        bindLibrary(db);
        const CloudSyncStore store(db);
        for (std::size_t i = 0; i < kNotes; ++i) {
          CloudRemoteVersion v;
          v.entity = {"note", payloads[i].id};
          v.recordName = v.entity.recordName();
          v.inc = kInc;
          v.ver = 1;
          v.sid = "sid-" + payloads[i].id;
          v.sids = {v.sid};
          v.systemFields = "sys-" + payloads[i].id;
          v.sealed = sealed[i];
          store.storeRemote(std::nullopt, v, CloudDelivery::incremental);
        }
        CloudReconciler::Options options;
        options.notifier = benchNotifier(paths);
        const CloudReconciler reconciler(db, paths, store, kAccount, key,
                                         CloudAssetPinner(paths.root / "CloudPinned"), nullptr,
                                         std::move(options));
        path.push_back(
            bench::millisecondsOf([&] { reconciled = reconciler.reconcile(8).applied.size(); }));
      };
      const auto bare = [&] {
        bench::BenchStore library("kivo-cloud-reconcile-bench");
        const AppDatabase& db = library.store().db();
        const AppPaths& paths = library.store().paths();
        bindLibrary(db);
        const CloudApplier applier(
            db, paths, kAccount, key,
            SyncMaterializer(db, paths, SyncPayloadReader(kAccount, key, nullptr)), nullptr,
            benchNotifier(paths));
        const CloudApplier::Write write = [&](const CloudApplier::LibraryBody& body) {
          db.write([&](Connection& c) { body(c); });
        };
        std::vector<CloudApplyInput> inputs;
        for (std::size_t i = 0; i < kNotes; ++i) {
          CloudApplyInput in;
          in.version = {SyncEntityType::note,
                        payloads[i].id,
                        1,
                        "sid-" + payloads[i].id,
                        sealed[i],
                        {},
                        kInc};
          in.value = {payloads[i]};
          in.mergeIdentity = {"sid-" + payloads[i].id, 1};
          in.firstContact = true;
          inputs.push_back(std::move(in));
        }
        limit.push_back(bench::millisecondsOf([&] {
          applied = 0;
          for (const CloudApplyInput& in : inputs)
            applied += applier.apply(in, write) == CloudApplyOutcome::applied();
        }));
      };
      bench::alternately(pathFirst, reconcile, bare);
    }
  }
  if (reconciled != kNotes || applied != kNotes) state.SkipWithError("not every note was applied");
  bench::report(state, path, limit, reconciled);
}
BENCHMARK(BM_CloudReconcileThousandNotes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
