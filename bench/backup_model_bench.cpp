#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/portable_zip.h"
#include "backupui/backup_model.h"
#include "bench_store.h"
#include "environment/app_environment.h"
#include "foundation/background_worker.h"
#include "large_library_environment.h"
#include "paired_samples.h"
#include "resident_peak.h"
#include "test_support/temp_dir.h"
#include "vault/vault_key_cache.h"

using namespace kivo;
using kivo::bench::BenchStore;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kivo::bench::InlineWorker;

// The application's environment over a library folder.
struct Environment {
  explicit Environment(const AppPaths& paths) {
    AppEnvironment::Inputs in;
    in.paths = paths;
    in.createsLibraryFolder = true;
    in.vaultKeyCache = std::make_shared<InMemoryVaultKeyCache>();
    in.notifierFolder = paths.root / "notify";
    in.main = &main;
    in.clock = &clock;
    in.worker = &worker;
    environment = std::make_unique<AppEnvironment>(std::move(in));
  }
  void until(const BackupModel& model, BackupModel::Phase::Kind kind) {
    while (model.phase().kind != kind) {
      main.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  ManualMainExecutor main;
  ManualClock clock;
  InlineWorker worker;
  std::unique_ptr<AppEnvironment> environment;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "Backup Notes…" through a window's model (panel answered at once, the flush, the write and
// the read-back on the model's thread, the result back on the main thread) beside writing and
// reading back the same backup with the library's package alone. Arguments: notes, MiB.
void BM_ModelBackupBesideLibraryBackup(benchmark::State& state) {
  BenchStore bench("kivo-backup-model-bench");
  bench.fillWithAttachments(static_cast<int>(state.range(0)), state.range(1));
  Environment app(bench.paths());
  const fs::path out = bench.paths().root / "out";
  fs::create_directories(out);
  int run = 0;
  BackupModel::Options options;
  options.savePanel = [&](const std::string&, BackupModel::PanelResult done) {
    done(out / ("m" + std::to_string(run) + ".kivonotes-backup"));
  };
  BackupModel model(*app.environment, std::move(options));
  const LibraryBackup library{bench.store().db(), bench.paths()};
  Clock::duration modelTime{}, aloneTime{};
  for (auto _ : state) {
    auto start = Clock::now();
    model.beginBackup();
    app.until(model, BackupModel::Phase::Kind::backedUp);
    modelTime += Clock::now() - start;
    model.dismiss();
    const fs::path alone = out / ("a" + std::to_string(run) + ".kivonotes-backup");
    start = Clock::now();
    BackupPackage(library).create(alone);
    (void)BackupPackage(library).inspect(alone);
    aloneTime += Clock::now() - start;
    fs::remove(out / ("m" + std::to_string(run) + ".kivonotes-backup"));
    fs::remove(alone);
    ++run;
  }
  state.counters["model_s"] = seconds(modelTime);
  state.counters["alone_s"] = seconds(aloneTime);
  state.counters["ratio"] = seconds(modelTime) / seconds(aloneTime);
}
BENCHMARK(BM_ModelBackupBesideLibraryBackup)
    ->Args({10'000, 16})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A merge restore into an empty library through the model (open panel, reading and checking
// the file, the review, the freeze, the restore, the refresh) beside the package's merge of the
// same file into another empty library. Arguments: notes, MiB.
void BM_ModelMergeBesideLibraryRestore(benchmark::State& state) {
  BenchStore source("kivo-restore-model-bench");
  source.fillWithAttachments(static_cast<int>(state.range(0)), state.range(1));
  const fs::path file = source.paths().root / "merge.kivonotes-backup";
  BackupPackage(LibraryBackup{source.store().db(), source.paths()}).create(file);
  Clock::duration modelTime{}, aloneTime{};
  for (auto _ : state) {
    test::TempDir into;
    Environment app(AppPaths{into.path() / "Model"});
    BackupModel::Options options;
    options.openPanel = [&](BackupModel::PanelResult done) { done(file); };
    BackupModel model(*app.environment, std::move(options));
    auto start = Clock::now();
    model.beginRestore();
    app.until(model, BackupModel::Phase::Kind::review);
    model.restore();
    app.until(model, BackupModel::Phase::Kind::restored);
    modelTime += Clock::now() - start;

    Environment other(AppPaths{into.path() / "Alone"});
    BackupPackage package(LibraryBackup{other.environment->database(), other.environment->paths()});
    package.notifier = nullptr;
    start = Clock::now();
    (void)package.inspect(file);
    (void)package.restore(file, BackupRestoreMode::merge);
    aloneTime += Clock::now() - start;
  }
  state.counters["model_s"] = seconds(modelTime);
  state.counters["alone_s"] = seconds(aloneTime);
  state.counters["ratio"] = seconds(modelTime) / seconds(aloneTime);
}
BENCHMARK(BM_ModelMergeBesideLibraryRestore)
    ->Args({2'000, 8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// "Backup Notes…" of the shared large library (100,000 notes) with 200 attachments of 256 KiB
// of random bytes, as in daily use, through a window's model, whole: the panel answered at once,
// the flush, the writing with its read-back, the rename, the result on the main thread. Beside
// it, zipping the same files (the backup unpacked) with the ZIP writer alone. Goals: at most 2
// times the bare ZIP's time, and a resident peak during the backup of at most 300 MB.
// KIVO_BENCH_MODEL_NOTES generates a library of that size instead.
constexpr double kApplicationBackupGoalRatio = 2;
constexpr double kApplicationBackupGoalMB = 300;

void BM_ApplicationBackupOfALargeLibrary(benchmark::State& state) {
  kivo::bench::LargeLibraryEnvironment app("kivo-app-backup-bench");
  kivo::bench::LargeLibrary::addPictures(app.environment->database(), app.paths, 200, 256 << 10);
  const fs::path out = app.folder.path() / "out";
  fs::create_directories(out);
  const fs::path saved = out / "app.kivonotes-backup";
  BackupModel::Options options;
  options.savePanel = [&](const std::string&, BackupModel::PanelResult done) { done(saved); };
  BackupModel model(*app.environment, std::move(options));
  double backupMs = 0, backupMB = 0, zipMs = 0, zipMB = 0;
  for (auto _ : state) {
    fs::remove(saved);
    backupMB = kivo::bench::residentPeakMBOf([&] {
      backupMs = kivo::bench::millisecondsOf([&] {
        model.beginBackup();
        while (model.phase().kind != BackupModel::Phase::Kind::backedUp) {
          if (model.phase().kind == BackupModel::Phase::Kind::failed)
            return state.SkipWithError(model.phase().message.c_str());
          app.main.runAfter(0);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    });
    model.dismiss();
    const fs::path tree = out / "tree";
    fs::remove_all(tree);
    BackupPackage::unpack(saved, tree);
    zipMB = kivo::bench::residentPeakMBOf([&] {
      zipMs = kivo::bench::millisecondsOf([&] {
        PortableZIP::create(tree, out / "bare.zip",
                            PortableZIP::Limits::backups(std::numeric_limits<std::int64_t>::max()));
      });
    });
    fs::remove_all(tree);
    fs::remove(out / "bare.zip");
  }
  std::fprintf(stderr, "application backup %.0f ms (peak %.0f MB), bare zip %.0f ms: %.2fx\n",
               backupMs, backupMB, zipMs, backupMs / zipMs);
  state.counters["app_backup_ms"] = backupMs;
  state.counters["zip_ms"] = zipMs;
  state.counters["ratio"] = backupMs / zipMs;
  state.counters["goal_ratio"] = kApplicationBackupGoalRatio;
  state.counters["app_backup_rss_peak_mb"] = backupMB;
  state.counters["zip_rss_peak_mb"] = zipMB;
  state.counters["rss_goal_mb"] = kApplicationBackupGoalMB;
}
BENCHMARK(BM_ApplicationBackupOfALargeLibrary)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
