// Applying 1,000 remote note versions of 2 KiB each into an empty library through the cloud
// applier: each one checked, merged or taken, written, indexed and bound in one write
// transaction, against the note store creating the same texts, one write each, sampled
// alternately in one run (--benchmark_filter=CloudApply). The ratio says what the cloud apply
// road costs on top of writing and indexing the notes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_store.h"
#include "cloudapply/cloud_applier.h"
#include "paired_samples.h"
#include "remote_notes.h"
#include "sync/sync_payload_reader.h"
#include "sync/sync_payloads.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 1'000;
constexpr const char* kAccount = "bench-account";

std::vector<CloudApplyInput> remoteNotes(const std::vector<std::string>& texts) {
  std::vector<CloudApplyInput> inputs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const SyncNotePayload p = bench::remoteNotePayload(i, texts[i]);
    CloudApplyInput in;
    in.version = {SyncEntityType::note, p.id, 1, "sid-" + p.id, "", {}, "inc-1"};
    in.value = {p};
    in.mergeIdentity = {"sid-" + p.id, 1};
    inputs.push_back(std::move(in));
  }
  return inputs;
}

void BM_CloudApplyThousandNotes(benchmark::State& state) {
  const SymmetricKey key = SymmetricKey::random();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kNotes; ++i) texts.push_back(bench::remoteNoteText(i));
  const std::vector<CloudApplyInput> inputs = remoteNotes(texts);
  std::vector<double> path, limit;
  std::size_t applied = 0;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0; sample < bench::sampleCount(); ++sample) {
      const auto apply = [&] {
        bench::BenchStore library("kivo-cloud-apply-bench");
        const AppDatabase& db = library.store().db();
        const AppPaths& paths = library.store().paths();
        db.write([](Connection& c) {
          c.execute("UPDATE sync_control SET accountId=?, backend='cloudkit' WHERE id=1", kAccount);
        });
        const CloudApplier applier(
            db, paths, kAccount, key,
            SyncMaterializer(db, paths, SyncPayloadReader(kAccount, key, nullptr)), nullptr,
            // Posted into the bench library, not the user's runtime folder.
            std::make_shared<ChangeNotifier>("bench-db-changed", paths.root / "notify"));
        const CloudApplier::Write write = [&](const CloudApplier::LibraryBody& body) {
          db.write([&](Connection& c) { body(c); });
        };
        path.push_back(bench::millisecondsOf([&] {
          applied = 0;
          for (const CloudApplyInput& in : inputs)
            applied += applier.apply(in, write) == CloudApplyOutcome::applied();
        }));
      };
      const auto create = [&] {
        limit.push_back(bench::millisecondsCreatingNotes("kivo-cloud-apply-bench", texts));
      };
      bench::alternately(pathFirst, apply, create);
    }
  }
  if (applied != kNotes) state.SkipWithError("not every note was applied");
  bench::report(state, path, limit, applied);
}
BENCHMARK(BM_CloudApplyThousandNotes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
