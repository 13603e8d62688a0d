#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backuppackage/backup_package.h"
#include "bench_store.h"
#include "db/app_database.h"
#include "foundation/durable_file.h"
#include "paired_samples.h"
#include "recoverylibrary/recovery_libraries.h"

using namespace kivo;
using kivo::bench::BenchStore;

namespace {

namespace fs = std::filesystem;

// `notes` notes, every tenth linking one attachment of random bytes, `mebibytes` MiB in all: a
// copy restored from the backup must come back with every attachment as it was, so each one is
// linked from its note's text as in a library in use.
void fillLinked(BenchStore& bench, int notes, std::int64_t mebibytes) {
  std::vector<std::string> texts;
  for (int i = 0; i < notes; ++i)
    texts.push_back("Note " + std::to_string(i) + "\n\nSome text of the note #bench\n" +
                    (i % 10 == 0 ? "![](file.bin)\n" : ""));
  const std::vector<std::string> ids = bench.insertNotes(texts);
  const int withFiles = (notes + 9) / 10;
  std::string bytes(
      (static_cast<std::size_t>(mebibytes) << 20) / static_cast<std::size_t>(withFiles), '\0');
  std::mt19937_64 random(1);
  for (int i = 0; i < withFiles; ++i) {
    for (std::size_t b = 0; b + 8 <= bytes.size(); b += 8) {
      const std::uint64_t value = random();
      bytes.replace(b, 8, reinterpret_cast<const char*>(&value), 8);
    }
    const std::string& id = ids[static_cast<std::size_t>(i) * 10];
    const fs::path folder = bench.paths().attachmentsURL() / id;
    fs::create_directories(folder);
    writeFileDurably(folder / "file.bin", bytes);
    bench.store().db().write([&](Connection& c) {
      // The link in the text made the row already.
      c.execute(
          "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
          "VALUES(?,?,'file.bin','file.bin',?,?) "
          "ON CONFLICT(noteId,filenameKey) DO UPDATE SET id=excluded.id",
          "att" + std::to_string(i), id, std::chrono::system_clock::now(),
          std::chrono::system_clock::now());
    });
  }
}

// Making a recovery library from a library's backup (a check, a restore into a new library, a
// backup of the copy, a check of it and the fingerprints of both) beside what it cannot do
// without: one backup of the library and its restore into a fresh one. Path and limit are timed
// alternately. Arguments: notes, total attachment MiB.
void BM_RecoveryLibraryBesideBackupAndRestore(benchmark::State& state) {
  BenchStore bench("kivo-recovery-library-bench");
  fillLinked(bench, static_cast<int>(state.range(0)), state.range(1));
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
