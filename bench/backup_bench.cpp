#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "archive/portable_zip.h"
#include "backuppackage/backup_package.h"
#include "backuppackage/manifest_stream.h"
#include "bench_store.h"
#include "db/app_database.h"
#include "db/note_indexer.h"
#include "large_library.h"
#include "paired_samples.h"
#include "resident_peak.h"
#include "store/note_rows.h"
#include "synced_file.h"

using namespace kivo;
using kivo::bench::BenchStore;
using kivo::bench::resetResidentPeak;
using kivo::bench::residentPeakMB;
using kivo::bench::residentPeakMBOf;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// The ZIP writer and reader alone, bounded by nothing a backup would not fit.
constexpr std::int64_t kAnyEntries = std::numeric_limits<std::int64_t>::max();

// A long run's phases as they end, for a run of a million notes that takes an hour.
void tellPhase(const char* phase, double ms, double mb) {
  std::fprintf(stderr, "%s: %.0f ms, resident peak %.0f MB\n", phase, ms, mb);
}

double millis(Clock::duration d, benchmark::IterationCount iterations) {
  return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(iterations);
}

// What a restore is measured against: unpacking the backup alone plus the bare indexed insert of
// its notes into a fresh database. Leaves neither behind.
double extractAndInsertMs(const fs::path& backup, const fs::path& tree, const fs::path& fresh,
                          const std::vector<std::pair<std::string, std::string>>& notes,
                          Timestamp now) {
  fs::create_directories(fresh);
  const double ms = kivo::bench::millisecondsOf([&] {
    PortableZIP::extract(backup, tree, PortableZIP::Limits::backups(kAnyEntries));
    AppDatabase db(fresh / "Morvelin.sqlite");
    db.write([&](Connection& c) {
      for (const auto& [id, text] : notes) {
        c.execute("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES (?, ?, ?, ?)", id,
                  text, now, now);
        NoteIndexer::index(id, text, c, now);
      }
    });
  });
  fs::remove_all(tree);
  fs::remove_all(fresh);
  return ms;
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
    PortableZIP::create(tree, zip, PortableZIP::Limits::backups(kAnyEntries));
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
// safety backup, the transaction, installing the files) beside the work it cannot avoid:
// unpacking the same file plus the bare indexed insert of the same notes (each row with its
// search rows) into a fresh library in one transaction. Path and limit are sampled alternately.
// Arguments as above; 10,000 notes with 1 GiB is the size that matters, the registered run
// stays within the disk and the minute a shared machine gives it.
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
  std::vector<std::pair<std::string, std::string>> notes;
  bench.store().db().read([&](Connection& c) {
    auto rows = c.prepare("SELECT id,text FROM note ORDER BY id");
    while (rows.step()) notes.emplace_back(rows.columnText(0), rows.columnText(1));
  });
  const Timestamp now = std::chrono::system_clock::now();

  std::vector<double> restored, limited;
  int run = 0;
  // Removing the safety backup afterwards only keeps the disk bounded: it is not timed.
  auto restoreOnce = [&] {
    BackupRestoreResult result;
    const double ms = kivo::bench::millisecondsOf(
        [&] { result = package.restore(sample, BackupRestoreMode::replaceAll); });
    if (result.restored != static_cast<std::int64_t>(notes.size()))
      throw std::runtime_error("the restore did not bring back every note");
    if (result.safetyBackup) fs::remove(*result.safetyBackup);
    return ms;
  };
  auto limitOnce = [&] {
    const fs::path tree = out / ("x" + std::to_string(run));
    const fs::path fresh = out / ("db" + std::to_string(run));
    return extractAndInsertMs(sample, tree, fresh, notes, now);
  };
  for (auto _ : state) {
    for (int i = 0; i < kivo::bench::sampleCount(); ++i, ++run) {
      if (i % 2 == 0) {
        restored.push_back(restoreOnce());
        limited.push_back(limitOnce());
      } else {
        limited.push_back(limitOnce());
        restored.push_back(restoreOnce());
      }
    }
  }
  kivo::bench::report(state, restored, limited, notes.size());
}
BENCHMARK(BM_RestoreBesideExtract)->Args({1'000, 32})->Unit(benchmark::kMillisecond)->Iterations(1);

// A library of many small notes, five archive entries each, past any fixed bound on entries:
// one backup beside zipping its package folder alone, and one replace-all restore of it beside
// unpacking it alone plus the bare indexed insert of its notes; each one's time and resident
// peak (VmHWM, reset before each). Goals: both complete, each time ratio at most 3, and the
// backup's resident peak at most 300 MB at 100,000 notes (what the first sync may take) and at
// most 3 times the bare work's at any size. Argument: notes (20,000 beside 100,000 gives what each
// note adds, 1,000,000 for a whole run).
constexpr double kLargeLibraryGoalRatio = 3;
constexpr double kLargeLibraryGoalMB = 300;

struct RestoreFigures {
  double restoreMs = 0, restoreMB = 0, extractMs = 0, extractMB = 0;
  std::int64_t restored = 0;
};

// One replace-all restore of `backup` into the bench's library, then the bare work beside it:
// unpacking the same file alone plus the bare indexed insert of the notes it brought back.
RestoreFigures restoreBesideBareWork(const AppDatabase& db, BackupPackage& package,
                                     const fs::path& backup, const fs::path& out, Timestamp now) {
  RestoreFigures figures;
  BackupRestoreResult result;
  figures.restoreMB = residentPeakMBOf([&] {
    figures.restoreMs = kivo::bench::millisecondsOf(
        [&] { result = package.restore(backup, BackupRestoreMode::replaceAll); });
  });
  tellPhase("restore", figures.restoreMs, figures.restoreMB);
  if (result.safetyBackup) fs::remove(*result.safetyBackup);
  std::vector<std::pair<std::string, std::string>> notes;
  db.read([&](Connection& c) {
    auto rows = c.prepare("SELECT id,text FROM note ORDER BY id");
    while (rows.step()) notes.emplace_back(rows.columnText(0), rows.columnText(1));
  });
  if (result.restored != static_cast<std::int64_t>(notes.size()))
    throw std::runtime_error("the restore did not bring back every note");
  figures.restored = result.restored;
  figures.extractMB = residentPeakMBOf([&] {
    figures.extractMs = extractAndInsertMs(backup, out / "tree", out / "fresh", notes, now);
  });
  tellPhase("bare unpack and insert", figures.extractMs, figures.extractMB);
  return figures;
}

void countRestore(benchmark::State& state, const RestoreFigures& figures) {
  state.counters["restore_ms"] = figures.restoreMs;
  state.counters["extract_insert_ms"] = figures.extractMs;
  state.counters["restore_ratio"] = figures.restoreMs / figures.extractMs;
  state.counters["goal_ratio"] = kLargeLibraryGoalRatio;
  state.counters["restore_rss_peak_mb"] = figures.restoreMB;
  state.counters["extract_insert_rss_peak_mb"] = figures.extractMB;
  state.counters["restore_rss_ratio"] = figures.restoreMB / figures.extractMB;
}

void BM_LargeLibraryBackupAndRestore(benchmark::State& state) {
  BenchStore bench("kivo-large-backup-bench");
  const auto count = static_cast<int>(state.range(0));
  std::fprintf(stderr, "%d notes\n", count);
  {
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) texts.push_back("Note " + std::to_string(i));
    bench.insertNotes(texts);
  }
  BackupPackage package(LibraryBackup{bench.store().db(), bench.paths()},
                        bench.paths().root / "tmp");
  package.notifier = nullptr;
  const fs::path out = bench.paths().root / "out";
  fs::create_directories(out);
  const Timestamp now = std::chrono::system_clock::now();
  double backupMs = 0, zipMs = 0, backupMB = 0, zipMB = 0, baseMB = 0;
  RestoreFigures restore;
  for (auto _ : state) {
    const fs::path backup = out / "large.kivonotes-backup";
    resetResidentPeak();
    baseMB = residentPeakMB();
    backupMB = residentPeakMBOf(
        [&] { backupMs = kivo::bench::millisecondsOf([&] { package.create(backup); }); });
    tellPhase("backup", backupMs, backupMB);
    const fs::path tree = out / "tree";
    BackupPackage::unpack(backup, tree);
    zipMB = residentPeakMBOf([&] {
      zipMs = kivo::bench::millisecondsOf([&] {
        PortableZIP::create(tree, out / "bare.zip", PortableZIP::Limits::backups(kAnyEntries));
      });
    });
    tellPhase("bare zip", zipMs, zipMB);
    fs::remove_all(tree);
    fs::remove(out / "bare.zip");

    restore = restoreBesideBareWork(bench.store().db(), package, backup, out, now);
    if (restore.restored != count)
      throw std::runtime_error("the restore did not bring back every note");
    fs::remove(backup);
  }
  state.counters["backup_ms"] = backupMs;
  state.counters["zip_ms"] = zipMs;
  state.counters["backup_ratio"] = backupMs / zipMs;
  state.counters["before_rss_mb"] = baseMB;
  state.counters["backup_rss_peak_mb"] = backupMB;
  state.counters["zip_rss_peak_mb"] = zipMB;
  state.counters["backup_rss_ratio"] = backupMB / zipMB;
  countRestore(state, restore);
  state.counters["rss_goal_mb"] = kLargeLibraryGoalMB;
}
BENCHMARK(BM_LargeLibraryBackupAndRestore)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The generated library of realistic notes (its first N notes, a few locked, trashed or
// archived) backed up, then restored over itself with Replace All: every old note goes before
// the backup's come in. Beside it, the bare work: unpacking the backup alone plus the bare
// indexed insert of its notes into a fresh database. Meanwhile, a write from a connection of its
// own (what `kivonotes create` makes) alone and while a second backup is written. Goals: the
// restore within 3 times its bare work, the write during a backup within 2 times the write alone.
// Argument: notes (10,000 and 100,000; the generated libraries are cached).
constexpr double kWriteDuringBackupGoalRatio = 2;

// Each write's time: a new note, as the command-line tool creates one, on `db`.
std::vector<double> timedWrites(
    const AppDatabase& db, int count, const std::string& prefix,
    const std::function<bool()>& goOn = [] { return true; }) {
  std::vector<double> samples;
  for (int i = 0; i < count && goOn(); ++i) {
    samples.push_back(kivo::bench::millisecondsOf([&] {
      db.write([&](Connection& c) {
        NoteRows::insertNote(c, prefix + std::to_string(i), "Written meanwhile\nby a script",
                             kivo::bench::LargeLibrary::now, std::nullopt);
      });
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return samples;
}

// The generated library of `count` notes (cached) copied into a folder of its own, with a
// package for its backups and the folder they go to.
struct RealisticLibrary {
  RealisticLibrary(std::size_t count, const std::string& name)
      : folder(name),
        paths{folder.path() / "Library"},
        out(copied(count)),
        db(paths.databaseURL()),
        package(LibraryBackup{db, paths}, folder.path() / "tmp") {
    package.notifier = nullptr;
  }
  kivo::bench::BenchFolder folder;
  const AppPaths paths;
  const fs::path out;
  AppDatabase db;
  BackupPackage package;
  const fs::path backup = out / "realistic.kivonotes-backup";

 private:
  fs::path copied(std::size_t count) const {
    paths.createDirectories();
    fs::copy_file(kivo::bench::LargeLibrary::cachedFile(count), paths.databaseURL());
    fs::create_directories(folder.path() / "out");
    fs::create_directories(folder.path() / "tmp");
    return folder.path() / "out";
  }
};

void BM_RealisticLibraryReplaceAll(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  RealisticLibrary library(count, "kivo-realistic-restore-bench");
  const AppPaths& paths = library.paths;
  const fs::path& out = library.out;
  AppDatabase& db = library.db;
  BackupPackage& package = library.package;
  const fs::path& backup = library.backup;
  double backupMs = 0, aloneMs = 0, duringMs = 0;
  RestoreFigures restore;
  for (auto _ : state) {
    backupMs = kivo::bench::millisecondsOf([&] { package.create(backup); });
    tellPhase("backup", backupMs, residentPeakMB());

    const AppDatabase script(paths.databaseURL());
    aloneMs = kivo::bench::quantile(timedWrites(script, 9, "alone-"), 0.5);
    std::atomic<bool> backingUp = true;
    std::thread second([&] {
      package.create(out / "second.kivonotes-backup");
      backingUp = false;
    });
    // The writes start once the backup reads the library.
    while (backingUp && !std::any_of(fs::directory_iterator(out), fs::directory_iterator(),
                                     [](const fs::directory_entry& e) {
                                       return e.path().filename().string().starts_with(".archive-");
                                     }))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<double> during =
        timedWrites(script, 9, "during-", [&] { return backingUp.load(); });
    second.join();
    fs::remove(out / "second.kivonotes-backup");
    duringMs = during.empty() ? 0 : kivo::bench::quantile(during, 0.5);
    std::fprintf(stderr, "a write alone %.1f ms, during a backup %.1f ms (%zu writes)\n", aloneMs,
                 duringMs, during.size());

    restore = restoreBesideBareWork(db, package, backup, out, kivo::bench::LargeLibrary::now);
  }
  state.counters["notes"] = static_cast<double>(count);
  state.counters["backup_ms"] = backupMs;
  state.counters["write_alone_ms"] = aloneMs;
  state.counters["write_during_backup_ms"] = duringMs;
  state.counters["write_ratio"] = duringMs / aloneMs;
  state.counters["write_goal_ratio"] = kWriteDuringBackupGoalRatio;
  countRestore(state, restore);
}
BENCHMARK(BM_RealisticLibraryReplaceAll)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// How soon a backup and a Replace All restore of the generated library end once asked to stop
// (what quitting and Cancel ask), at points through each: the backup at quarters of its measured
// length, the restore 1, 5, 20, 60 and 180 s in (points past its end are left out). Each stop's
// wait is from the request to the call's return, the rollback and the clean-up included. Goal: at
// most a second. Argument: notes, as above.
constexpr double kStopGoalMs = 1'000;

void BM_RealisticLibraryStop(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  RealisticLibrary library(count, "kivo-realistic-stop-bench");
  const fs::path& out = library.out;
  BackupPackage& package = library.package;
  const fs::path& backup = library.backup;
  // The wait from a stop asked `after` into `work` to its end; none when it ended first.
  const auto stoppedAfter = [](std::chrono::milliseconds after,
                               const std::function<void(std::stop_token)>& work) {
    std::atomic<bool> ended = false;
    Clock::time_point asked{};
    std::jthread worker([&](std::stop_token stop) {
      try {
        work(stop);
      } catch (...) {
        // Cancelled, as asked.
      }
      ended = true;
    });
    const auto deadline = Clock::now() + after;
    while (!ended && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool endedFirst = ended;
    asked = Clock::now();
    worker.request_stop();
    worker.join();
    return endedFirst ? -1.0 : millis(Clock::now() - asked, 1);
  };
  double backupMs = 0, worstBackupMs = 0, worstRestoreMs = 0;
  for (auto _ : state) {
    backupMs = kivo::bench::millisecondsOf([&] { package.create(backup); });
    for (const double share : {0.25, 0.5, 0.75}) {
      const double waited = stoppedAfter(
          std::chrono::milliseconds(static_cast<std::int64_t>(backupMs * share)),
          [&](std::stop_token stop) { package.create(out / "stopped.kivonotes-backup", stop); });
      std::fprintf(stderr, "backup stopped at %.2f: %.0f ms\n", share, waited);
      worstBackupMs = std::max(worstBackupMs, waited);
      fs::remove(out / "stopped.kivonotes-backup");
    }
    for (const int seconds : {1, 5, 20, 60, 180}) {
      const double waited = stoppedAfter(std::chrono::seconds(seconds), [&](std::stop_token stop) {
        const auto result = package.restore(backup, BackupRestoreMode::replaceAll, std::nullopt,
                                            std::nullopt, nullptr, stop);
        if (result.safetyBackup) fs::remove(*result.safetyBackup);
      });
      std::fprintf(stderr, "restore stopped at %d s: %.0f ms\n", seconds, waited);
      if (waited < 0) break;
      worstRestoreMs = std::max(worstRestoreMs, waited);
    }
  }
  state.counters["notes"] = static_cast<double>(count);
  state.counters["backup_ms"] = backupMs;
  state.counters["backup_stop_worst_ms"] = worstBackupMs;
  state.counters["restore_stop_worst_ms"] = worstRestoreMs;
  state.counters["stop_goal_ms"] = kStopGoalMs;
}
BENCHMARK(BM_RealisticLibraryStop)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A replace-all restore of a backup written before (KIVO_BENCH_BACKUP_FILE, say one a killed
// run of the case above left) into an empty library, beside unpacking it alone plus the bare
// indexed insert of its notes: the restore of a library too large for this disk to hold its
// unpacked package and the safety backup's staged one at once, as the case above needs. Each
// time and resident peak as above; skipped without the variable.
void BM_RestoreOfAGivenBackup(benchmark::State& state) {
  const char* given = std::getenv("KIVO_BENCH_BACKUP_FILE");
  if (!given) return state.SkipWithError("KIVO_BENCH_BACKUP_FILE names no backup");
  const fs::path backup = given;
  BenchStore bench("kivo-given-restore-bench");
  BackupPackage package(LibraryBackup{bench.store().db(), bench.paths()},
                        bench.paths().root / "tmp");
  package.notifier = nullptr;
  const fs::path out = bench.paths().root / "out";
  fs::create_directories(out);
  const Timestamp now = std::chrono::system_clock::now();
  RestoreFigures restore;
  for (auto _ : state)
    restore = restoreBesideBareWork(bench.store().db(), package, backup, out, now);
  state.counters["notes"] = static_cast<double>(restore.restored);
  countRestore(state, restore);
}
BENCHMARK(BM_RestoreOfAGivenBackup)->Unit(benchmark::kMillisecond)->Iterations(1);

// The archive of a million-note backup without its million notes' files on disk: five million
// entries (a folder and four files' worth of folders a note, each named as a bundle's), written
// by the ZIP writer and checked as an unpacking checks them (kinds, paths, collisions, limits).
// Limit: one bare pass over the same central directory, measured in the same run. Goals: the
// check at most 3 times the bare pass's time, and its resident peak at most 300 MB above the
// bare pass's (the directory and its entries are never held whole).
constexpr double kEntriesGoalRatio = 3;
constexpr double kEntriesGoalMB = 300;

void BM_ArchiveOfMillionsOfEntries(benchmark::State& state) {
  const auto notes = static_cast<std::int64_t>(state.range(0));
  const fs::path folder =
      fs::temp_directory_path() / ("kivo-entries-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path archive = folder / "entries.zip";
  double writeMs = 0, checkMs = 0, bareMs = 0, writeMB = 0, checkMB = 0, bareMB = 0;
  std::uint64_t entries = 0;
  for (auto _ : state) {
    fs::remove(archive);
    writeMB = residentPeakMBOf([&] {
      writeMs = kivo::bench::millisecondsOf([&] {
        ZipWriter writer(archive);
        for (std::int64_t i = 0; i < notes; ++i) {
          const std::string bundle =
              "01a2d1e5-73eb-78a5-bab5-" + std::to_string(100'000'000'000 + i) + ".textbundle/";
          writer.addFolder(bundle);
          writer.addFolder(bundle + "assets/");
          for (const char* name : {"info.json/", "record.json/", "text.md/"})
            writer.addFolder(bundle + "assets/" + name);
        }
        writer.finish();
      });
    });
    bareMB = residentPeakMBOf([&] {
      bareMs = kivo::bench::millisecondsOf([&] {
        const ZipReader reader(archive);
        entries = 0;
        reader.forEachEntry([&](const ZipEntry&) { ++entries; });
      });
    });
    checkMB = residentPeakMBOf([&] {
      checkMs = kivo::bench::millisecondsOf([&] {
        const ZipReader reader(archive);
        PortableZIP::check(reader, PortableZIP::Limits::backups(notes * 5));
      });
    });
  }
  fs::remove_all(folder);
  if (entries != static_cast<std::uint64_t>(notes * 5))
    return state.SkipWithError("the archive does not hold every entry");
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["write_ms"] = writeMs;
  state.counters["write_rss_peak_mb"] = writeMB;
  state.counters["bare_pass_ms"] = bareMs;
  state.counters["bare_pass_rss_peak_mb"] = bareMB;
  state.counters["check_ms"] = checkMs;
  state.counters["check_rss_peak_mb"] = checkMB;
  state.counters["check_ratio"] = checkMs / bareMs;
  state.counters["goal_ratio"] = kEntriesGoalRatio;
  state.counters["check_rss_above_bare_mb"] = checkMB - bareMB;
  state.counters["rss_goal_mb"] = kEntriesGoalMB;
}
BENCHMARK(BM_ArchiveOfMillionsOfEntries)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The manifest of a million-note backup (three million file records and a million note ids,
// about 390 MB, six times what a manifest could once be) written and read back one record at a
// time, beside the bare JSON parser's pass over the same file keeping nothing. The records read
// are held (a path and a digest a file), nothing else: goals, the read at most 3 times the
// records' own resident size (measured as the write's peak, which holds them already) and at
// most 3 times the bare pass's time.
constexpr double kManifestGoalRatio = 3;
constexpr double kManifestTimeGoalRatio = 3;

// Takes every token of a JSON text and keeps none.
struct BareJSON : nlohmann::json::json_sax_t {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

void BM_ManifestOfAMillionNotes(benchmark::State& state) {
  const auto notes = static_cast<std::int64_t>(state.range(0));
  const fs::path folder =
      fs::temp_directory_path() / ("kivo-manifest-bench-" + std::to_string(::getpid()));
  double writeMs = 0, readMs = 0, bareMs = 0, heldMB = 0, readMB = 0, bytes = 0;
  for (auto _ : state) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    resetResidentPeak();
    const double before = residentPeakMB();
    heldMB = residentPeakMBOf([&] {
               BackupManifest manifest;
               manifest.createdAt = 1'765'000'000'000;
               const Sha256Digest digest = *Sha256Digest::fromHex(std::string(64, 'a'));
               for (std::int64_t i = 0; i < notes; ++i) {
                 const std::string id =
                     "01a2d1e5-73eb-78a5-bab5-" + std::to_string(100'000'000'000 + i);
                 manifest.noteIds.push_back(id);
                 for (const char* name : {"/info.json", "/record.json", "/text.md"})
                   manifest.files.push_back({id + ".textbundle" + name, 120, digest});
               }
               writeMs = kivo::bench::millisecondsOf(
                   [&] { ManifestStream::write(folder / "manifest.json", manifest); });
             }) -
             before;
    bytes = static_cast<double>(fs::file_size(folder / "manifest.json"));
    bareMs = kivo::bench::millisecondsOf([&] {
      std::ifstream in(folder / "manifest.json", std::ios::binary);
      BareJSON bare;
      nlohmann::json::sax_parse(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>(), &bare);
    });
    readMB = residentPeakMBOf([&] {
               readMs = kivo::bench::millisecondsOf([&] {
                 const BackupManifest read = BackupPackage::readManifest(folder);
                 if (read.files.size() != static_cast<std::size_t>(notes * 3))
                   throw std::runtime_error("the manifest lost records");
               });
             }) -
             before;
  }
  fs::remove_all(folder);
  state.counters["manifest_mb"] = bytes / 1e6;
  state.counters["write_ms"] = writeMs;
  state.counters["bare_parse_ms"] = bareMs;
  state.counters["read_ms"] = readMs;
  state.counters["read_time_ratio"] = readMs / bareMs;
  state.counters["time_goal_ratio"] = kManifestTimeGoalRatio;
  state.counters["records_rss_mb"] = heldMB;
  state.counters["read_rss_mb"] = readMB;
  state.counters["read_rss_ratio"] = readMB / heldMB;
  state.counters["goal_ratio"] = kManifestGoalRatio;
}
BENCHMARK(BM_ManifestOfAMillionNotes)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
