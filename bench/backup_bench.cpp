#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/portable_zip.h"
#include "backuppackage/backup_package.h"
#include "bench_store.h"

using namespace kivo;
using kivo::bench::BenchStore;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d, benchmark::IterationCount iterations) {
  return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(iterations);
}

// A portable backup of a library (notes, one attachment on every tenth note, random bytes so
// that compression does not hide the copying) beside zipping the same package folder with the
// ZIP writer alone: the ratio is what collecting, hashing and reading back add to the archive.
// Arguments: notes, total attachment MiB. A library of 10,000 notes with 1 GiB is the size that
// matters; the registered runs stay small enough to finish within a minute on a busy machine.
void BM_BackupBesideZip(benchmark::State& state) {
  BenchStore bench("kivo-backup-bench");
  bench.fillWithAttachments(static_cast<int>(state.range(0)), state.range(1));
  const BackupPackage package(LibraryBackup{bench.store().db(), bench.paths()},
                              bench.paths().root / "tmp");
  const fs::path out = bench.paths().root / "out";
  fs::create_directories(out);
  // The package folder the ZIP alone gets: one backup's own content, unpacked.
  const fs::path sample = out / "sample.kivonotes-backup";
  package.create(sample);
  const fs::path tree = out / "tree";
  BackupPackage::unpack(sample, tree);

  Clock::duration backupTime{}, zipTime{};
  int run = 0;
  for (auto _ : state) {
    const fs::path backup = out / ("b" + std::to_string(run) + ".kivonotes-backup");
    const fs::path zip = out / ("z" + std::to_string(run) + ".zip");
    ++run;
    auto start = Clock::now();
    package.create(backup);
    backupTime += Clock::now() - start;
    start = Clock::now();
    PortableZIP::create(tree, zip, PortableZIP::Limits::backups);
    zipTime += Clock::now() - start;
    fs::remove(backup);
    fs::remove(zip);
  }
  state.counters["backup_ms"] = millis(backupTime, state.iterations());
  state.counters["zip_ms"] = millis(zipTime, state.iterations());
  state.counters["ratio"] = std::chrono::duration<double>(backupTime).count() /
                            std::chrono::duration<double>(zipTime).count();
}
BENCHMARK(BM_BackupBesideZip)
    ->Args({1'000, 32})
    ->Args({5'000, 64})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A replace-all restore of a backup into the library it came from (unpacking, checking, the
// safety backup, the transaction, installing the files) beside unpacking the same file alone.
// Arguments as above; 10,000 notes with 1 GiB is the size that matters, the registered run
// stays within the disk and the minute a shared machine gives it (10,000 notes with 64 MiB
// ran past six minutes there).
void BM_RestoreBesideExtract(benchmark::State& state) {
  BenchStore bench("kivo-restore-bench");
  bench.fillWithAttachments(static_cast<int>(state.range(0)), state.range(1));
  BackupPackage package(LibraryBackup{bench.store().db(), bench.paths()},
                        bench.paths().root / "tmp");
  package.notifier = nullptr;
  const fs::path out = bench.paths().root / "out";
  fs::create_directories(out);
  const fs::path sample = out / "sample.kivonotes-backup";
  package.create(sample);

  Clock::duration restoreTime{}, extractTime{};
  int run = 0;
  for (auto _ : state) {
    const fs::path tree = out / ("x" + std::to_string(run++));
    auto start = Clock::now();
    const BackupRestoreResult result = package.restore(sample, BackupRestoreMode::replaceAll);
    restoreTime += Clock::now() - start;
    start = Clock::now();
    PortableZIP::extract(sample, tree, PortableZIP::Limits::backups);
    extractTime += Clock::now() - start;
    if (result.safetyBackup) fs::remove(*result.safetyBackup);
    fs::remove_all(tree);
  }
  state.counters["restore_ms"] = millis(restoreTime, state.iterations());
  state.counters["extract_ms"] = millis(extractTime, state.iterations());
  state.counters["ratio"] = std::chrono::duration<double>(restoreTime).count() /
                            std::chrono::duration<double>(extractTime).count();
}
BENCHMARK(BM_RestoreBesideExtract)->Args({1'000, 32})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
