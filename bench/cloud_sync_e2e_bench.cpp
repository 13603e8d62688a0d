// Two libraries of one computer in step through one cloud folder and one keyring: 1,000 new notes
// of 4 KiB each on library A, sent by one sync cycle of A and taken in by one cycle of B
// (--benchmark_filter=CloudSyncE2E).
//
// Publish: A's cycle (fetch, apply, seal, record in flight, save in batches, record each landed
// save, in as many rounds as the passes need) against writing the same 1,000 sealed records into
// a cloud folder directly through its database in one batch. Apply: B's cycle (fetch, check,
// open, merge or take, write, index and bind each note) against the note store writing the same
// 1,000 texts, one write each. Each path is sampled alternately with its limit in one run, every
// sample on two fresh libraries.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cloud_bench_library.h"
#include "db/connection.h"
#include "localcloud/local_cloud_database.h"
#include "paired_samples.h"
#include "remote_notes.h"
#include "synced_file.h"

namespace {

using namespace kivo;

constexpr std::size_t kNotes = 1'000;
constexpr std::size_t kNoteBytes = 4'096;
constexpr const char* kPrefix = "kivo-cloud-sync-e2e-bench";

std::vector<std::string> noteTexts() {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kNotes; ++i) texts.push_back(bench::remoteNoteText(i, kNoteBytes));
  return texts;
}

// Libraries A and B over one new cloud folder and keyring, both bound and past their first
// cycle, with the notes new on A. Only the notes count as changed: their tags are taken as sent.
class TwoLibraries {
 public:
  explicit TwoLibraries(const std::vector<std::string>& texts)
      : cloud_(kPrefix),
        seeds_(std::make_shared<InMemoryCloudKeyring>(), "library.bench"),
        a_(kPrefix, cloud_.path() / "Cloud", seeds_),
        b_(kPrefix, cloud_.path() / "Cloud", seeds_) {
    bound_ = a_.bind() && b_.bind();
    a_.store().insertNotes(texts);
    a_.db().write(
        [](Connection& c) { c.execute("DELETE FROM sync_dirty WHERE entityType<>'note'"); });
  }

  bool bound() const { return bound_; }
  bench::CloudBenchLibrary& a() { return a_; }
  bench::CloudBenchLibrary& b() { return b_; }

  std::int64_t dirtyOnA() {
    return a_.db().read([](Connection& c) {
      return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM sync_dirty").value_or(-1);
    });
  }
  std::int64_t notesOnB() {
    return b_.db().read([](Connection& c) {
      return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note").value_or(-1);
    });
  }
  // The note records A's cycle stored in the cloud folder, as writes of new records.
  std::vector<LocalCloudWrite> noteRecords() {
    std::vector<LocalCloudWrite> writes;
    for (const LocalCloudRecord& record :
         a_.gateway().database().allRecords(bench::CloudBenchLibrary::zone)) {
      if (record.type != "Entity" || !record.name.starts_with("e.note.")) continue;
      writes.push_back({record.zone, record.name, record.type, record.fields, record.assets, {}});
    }
    return writes;
  }

 private:
  bench::BenchFolder cloud_;
  InMemoryCloudKeySeedStore seeds_;
  bench::CloudBenchLibrary a_;
  bench::CloudBenchLibrary b_;
  bool bound_ = false;
};

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_CloudSyncE2EPublishThousandNotes(benchmark::State& state) {
  const std::vector<std::string> texts = noteTexts();
  // The records a cycle writes, taken from one run before the samples, which warms up as well.
  std::vector<LocalCloudWrite> sealed;
  {
    TwoLibraries libraries(texts);
    if (!libraries.bound()) {
      state.SkipWithError("no keys");
      return;
    }
    libraries.a().runCycle();
    sealed = libraries.noteRecords();
  }
  if (sealed.size() != kNotes) {
    state.SkipWithError("the cycle did not store every note");
    return;
  }

  std::vector<double> path, limit;
  std::int64_t saved = 0;
  bool everyNoteSent = true, everyRecordWritten = true;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0, n = bench::sampleCount(); sample < n; ++sample) {
      const auto cycle = [&] {
        TwoLibraries libraries(texts);
        if (!libraries.bound()) {
          everyNoteSent = false;
          return;
        }
        CloudCycleReport report;
        path.push_back(bench::millisecondsOf([&] { report = libraries.a().runCycle(); }));
        saved = report.saved;
        if (report.moreWork || libraries.dirtyOnA() != 0) everyNoteSent = false;
      };
      const auto batch = [&] {
        bench::BenchFolder folder(kPrefix);
        const std::unique_ptr<LocalCloudDatabase> cloud =
            LocalCloudDatabase::open(folder.path() / "Cloud");
        cloud->createZones({bench::CloudBenchLibrary::zone});
        std::vector<LocalCloudWriteResult> results;
        limit.push_back(bench::millisecondsOf([&] { results = cloud->write(sealed, nowMillis()); }));
        for (const LocalCloudWriteResult& result : results)
          if (result.kind != LocalCloudWriteResult::Kind::saved) everyRecordWritten = false;
        if (results.size() != sealed.size()) everyRecordWritten = false;
      };
      bench::alternately(pathFirst, cycle, batch);
    }
  }
  if (!everyNoteSent || saved != static_cast<std::int64_t>(kNotes))
    state.SkipWithError("a cycle did not send every note");
  if (!everyRecordWritten) state.SkipWithError("the batch did not write every record");
  if (path.empty()) return;
  bench::report(state, path, limit, kNotes);
}
BENCHMARK(BM_CloudSyncE2EPublishThousandNotes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CloudSyncE2EApplyThousandNotes(benchmark::State& state) {
  const std::vector<std::string> texts = noteTexts();
  std::vector<double> path, limit;
  std::int64_t applied = 0;
  bool everyNoteTaken = true;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int sample = 0, n = bench::sampleCount(); sample < n; ++sample) {
      const auto cycle = [&] {
        TwoLibraries libraries(texts);
        if (!libraries.bound()) {
          everyNoteTaken = false;
          return;
        }
        libraries.a().runCycle();
        const std::int64_t before = libraries.notesOnB();
        CloudCycleReport report;
        path.push_back(bench::millisecondsOf([&] { report = libraries.b().runCycle(); }));
        applied = report.applied;
        if (report.moreWork || libraries.notesOnB() - before != static_cast<std::int64_t>(kNotes))
          everyNoteTaken = false;
      };
      const auto create = [&] { limit.push_back(bench::millisecondsCreatingNotes(kPrefix, texts)); };
      bench::alternately(pathFirst, cycle, create);
    }
  }
  if (!everyNoteTaken) state.SkipWithError("a cycle did not take in every note");
  if (path.empty()) return;
  bench::report(state, path, limit, static_cast<std::size_t>(applied));
}
BENCHMARK(BM_CloudSyncE2EApplyThousandNotes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
