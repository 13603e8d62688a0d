#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "backuppackage/backup_package.h"
#include "bench_store.h"
#include "db/app_database.h"
#include "paired_samples.h"
#include "recoverylibrary/recovery_libraries.h"

using namespace kivo;
using kivo::bench::BenchStore;

namespace {

namespace fs = std::filesystem;

// Making a recovery library from a library's backup (a check, a restore into a new library, a
// backup of the copy, a check of it and the fingerprints of both) beside what it cannot do
// without: one backup of the library and its restore into a fresh one. Path and limit are timed
// alternately. Arguments: notes, total attachment MiB.
void BM_RecoveryLibraryBesideBackupAndRestore(benchmark::State& state) {
  BenchStore bench("kivo-recovery-library-bench");
  bench.fillWithAttachments(static_cast<int>(state.range(0)), state.range(1));
  const fs::path tmp = bench.folder() / "tmp";
  const BackupPackage package(LibraryBackup{bench.store().db(), bench.paths()}, tmp);
  const fs::path backup = bench.folder() / "library.kivonotes-backup";
  package.create(backup);

  bench::AlternatingTimes times;
  int run = 0;
  for (auto _ : state) {
    const AppPaths restored{bench.folder() / ("restored-" + std::to_string(run++))};
    fs::path copy;
    times.time(
        [&] {
          copy = RecoveryLibraries::create(bench.paths(), backup, {tmp, {}}).paths.root;
        },
        [&] {
          const fs::path again = bench.folder() / "again.kivonotes-backup";
          package.create(again);
          restored.createDirectories();
          AppDatabase fresh(restored.databaseURL());
          BackupPackage into(LibraryBackup{fresh, restored}, tmp);
          into.notifier = nullptr;
          into.restore(again, BackupRestoreMode::merge);
          fs::remove(again);
        });
    fs::remove_all(copy);
    fs::remove_all(restored.root);
  }
  times.report(state, "create", "backup_restore");
}
BENCHMARK(BM_RecoveryLibraryBesideBackupAndRestore)
    ->Args({10'000, 64})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
