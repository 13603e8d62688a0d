// "Backup Notes…" and Restore ▸ Replace All of the generated library of realistic notes (with 200
// pictures of 256 KiB) through the whole application: a process of its own runs kivonotes-app's
// application (its allocator set as the program's main sets it, its main window, the editor's
// web engine, its quit signals handled as at launch) over a copy of the library, off screen, its
// file panels answered as a person typing a path does. Once its window is ready (the launch's
// daily copy of the database may still run beside), it backs the library up and restores that
// backup over it, replacing every note; the process's resident peak (VmHWM, set back to what is
// resident as each starts) is read during each, against 300 MB. The editor page's renderer and
// the web engine's helpers are processes of their own, not counted. Then the same application
// is ended by SIGTERM at shares of each's length measured in the same run: the time from the
// signal until the process ended, against a second, and the library as the process left it:
// whole, its notes all there, its write-ahead log checkpointed (by the next launch's open, timed,
// when the stop came just after a restore's swap: the log then holds the whole restored library).
// (--benchmark_filter=AppBackupRestore; AppBackupRestore/10000/ for the smaller library alone;
// AppRestoreStopAfterSwap/10000/ stops restores of the smaller one just after their swap)
// AppBackup runs the backup alone, against the bare ZIP of its files, with `kivonotes create`
// run beside it and SIGTERM at two points of it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/backupui/backup_driving.h"
#include "app_process.h"
#include "archive/portable_zip.h"
#include "backuppackage/backup_package.h"
#include "backupui/backup_model.h"
#include "db/app_database.h"
#include "large_library.h"
#include "main_window_launch.h"
#include "mainwindow/main_window_state.h"
#include "paired_samples.h"
#include "resident_peak.h"
#include "shell/app_delegate.h"
#include "test_support/run_process.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using Kind = BackupModel::Phase::Kind;
using namespace std::chrono_literals;

constexpr double kMemoryGoalMB = 300;
constexpr double kStopGoalMs = 1000;

double millisecondsSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// The launch's folder with a copy of the generated library, its pictures, and the folder its
// backup goes to.
struct BackupPlace : bench::LaunchFolder {
  explicit BackupPlace(std::size_t notes) : LaunchFolder("kivo-bench-app-backup") {
    fs::copy_file(bench::LargeLibrary::cachedFile(notes), paths.databaseURL());
    {
      AppDatabase db(paths.databaseURL());
      bench::LargeLibrary::addPictures(db, paths, 200, 256 << 10);
      count = db.read([](Connection& c) {
        return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note").value_or(0);
      });
    }
    fs::create_directories(backup.parent_path());
    // The copy's pages go to disk before the launch, which would otherwise wait for them.
    ::sync();
  }
  const fs::path backup = folder.path() / "Chosen" / "Library.kivonotes-backup";
  const fs::path stoppedBackup = folder.path() / "Chosen" / "Stopped.kivonotes-backup";
  std::int64_t count = 0;
};

// What the application is asked to do.
enum class Work { backUpThenRestore, backUp, restore };

// Sets the process's resident peak back to what is resident now, without returning freed memory
// first: the application does not.
void restartResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

// The copies the application keeps in Backups/ (its daily copy of the database, its safety
// backups before a restore): gone between runs, for room on the disk, as each is as large as
// the library or its backup.
void removeKeptCopies(const AppPaths& paths) {
  std::error_code error;
  for (fs::directory_iterator it(paths.backupsURL(), error), end; !error && it != end;
       it.increment(error))
    if (it->is_regular_file()) fs::remove(it->path(), error);
}

// In the child: when its quit began, to tell where a quit's time goes (each of its steps from the
// first, the end of the event loop, and the end of the process).
std::optional<Steady::time_point> quitBegan;

// In the child: the application over the place's library, doing `work`. Reports "started" as
// the backup or restore begins, "backup <ms> <peak MB>" and "restore <ms> <peak MB>" as each
// ends, and "failed <why>"; runs until the work is done or a quit signal ends it.
int runApplication(BackupPlace& place, Work work, int fd) {
  // As kivonotes-app's main sets it.
  ::mallopt(M_ARENA_MAX, 2);
  QApplication application(place.argc, place.argv);
  AppDelegate delegate(place.arguments);
  delegate.connectQuitRequests();
  delegate.onTerminationStep = [&](std::string_view step) {
    if (!quitBegan) quitBegan = Steady::now();
    std::fprintf(stderr, "quit step %.*s at %.0f ms\n", static_cast<int>(step.size()),
                 step.data(), millisecondsSince(*quitBegan));
  };
  MainWindowState* main = nullptr;
  if (const auto failure = bench::launchUntilEditorReady(delegate, main, 10min)) {
    say(fd, "failed " + *failure);
    return 1;
  }
  BackupModel& model = main->backup();
  Steady::time_point began;
  const auto ended = [&](const char* what) {
    std::ostringstream line;
    line << what << ' ' << millisecondsSince(began) << ' ' << bench::residentPeakMB();
    say(fd, line.str());
  };
  std::function<void(bool)> begin;
  std::optional<BackupModel::Token> following;
  const auto changed = [&](Kind kind) {
    switch (kind) {
      case Kind::backingUp:
      case Kind::restoring:
        say(fd, "started");
        break;
      case Kind::backedUp:
        ended("backup");
        QTimer::singleShot(0, [&] {
          model.dismiss();
          if (work == Work::backUpThenRestore) return begin(true);
          QCoreApplication::exit(0);
        });
        break;
      case Kind::restored:
        ended("restore");
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        break;
      case Kind::failed:
      case Kind::cancelled:
        say(fd, "failed " + model.phase().message);
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        break;
      default:
        break;
    }
  };
  begin = [&](bool restoring) {
    if (following) model.stopObserving(*following);
    restartResidentPeak();
    began = Steady::now();
    // A backup that is stopped goes elsewhere: the panel would ask before replacing the other.
    const fs::path file = work == Work::backUp ? place.stoppedBackup : place.backup;
    following = test::backUpOrRestore(model, restoring, file, changed);
  };
  begin(work == Work::restore);
  const int code = QApplication::exec();
  if (quitBegan)
    std::fprintf(stderr, "quit: event loop ended at %.0f ms\n", millisecondsSince(*quitBegan));
  return code;
}

// The application in a child process, and the lines it reports.
class ApplicationChild {
 public:
  ApplicationChild(BackupPlace& place, Work work) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int code = runApplication(place, work, fds[1]);
      if (quitBegan)
        std::fprintf(stderr, "quit: process ends at %.0f ms\n", millisecondsSince(*quitBegan));
      ::_exit(code);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ApplicationChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ApplicationChild(const ApplicationChild&) = delete;
  ApplicationChild& operator=(const ApplicationChild&) = delete;

  // The next line the child reports; none when it closed its end or `limit` passed.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto end = Steady::now() + limit;
    for (;;) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1)
        return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends SIGTERM; the milliseconds until the process ended, none when it outlived `limit`.
  std::optional<double> terminate(std::chrono::seconds limit) {
    const auto sent = Steady::now();
    ::kill(pid_, SIGTERM);
    const bool ended = waitFor(limit);
    const double ms = millisecondsSince(sent);
    return ended ? std::optional<double>(ms) : std::nullopt;
  }
  // Whether the process ended by itself within `limit`.
  bool waitFor(std::chrono::seconds limit) {
    const auto end = Steady::now() + limit;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Steady::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    pid_ = -1;
    return true;
  }
  bool started() const { return pid_ > 0 && fd_ >= 0; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// A line "<what> <ms> <MB>" split; none for any other.
std::optional<std::pair<double, double>> figures(const std::string& line, const std::string& what) {
  std::istringstream in(line);
  std::string word;
  double ms = 0, mb = 0;
  if (!(in >> word >> ms >> mb) || word != what) return std::nullopt;
  return std::make_pair(ms, mb);
}

// The library as a stopped application left it: whole, every note there, its write-ahead log
// emptied into the database; why not when it is not.
std::optional<std::string> libraryLeftWhole(const BackupPlace& place) {
  const fs::path wal = place.paths.databaseURL().string() + "-wal";
  std::error_code error;
  if (fs::exists(wal) && fs::file_size(wal, error) > 0)
    return "the write-ahead log holds " + std::to_string(fs::file_size(wal, error)) + " bytes";
  sqlite3* db = nullptr;
  std::optional<std::string> fault;
  if (sqlite3_open_v2(place.paths.databaseURL().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    fault = "the library does not open";
  } else {
    for (const auto& [sql, expected] :
         std::vector<std::pair<std::string, std::string>>{
             {"PRAGMA quick_check", "ok"},
             {"SELECT COUNT(*) FROM note", std::to_string(place.count)}}) {
      sqlite3_stmt* statement = nullptr;
      std::string answer;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW)
        answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      sqlite3_finalize(statement);
      if (answer != expected) {
        fault = sql + " answered " + answer;
        break;
      }
    }
  }
  sqlite3_close(db);
  return fault;
}

// A stop just after a restore put the restored library in place leaves the write-ahead log, which
// then holds the whole of it, for the next launch to empty: that launch's open of the library,
// its milliseconds, when the process left a log; a fault when the open fails or leaves it.
struct NextOpen {
  std::optional<double> ms;
  std::optional<std::string> fault;
};
NextOpen nextLaunchEmptiesLog(const BackupPlace& place) {
  const fs::path wal = place.paths.databaseURL().string() + "-wal";
  std::error_code error;
  const std::uintmax_t size = fs::file_size(wal, error);
  if (error || size == 0) return {};
  const auto began = std::chrono::steady_clock::now();
  try {
    const AppDatabase database = AppDatabase::openExisting(place.paths.databaseURL());
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("the next launch did not open the library: ") + e.what()};
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  std::fprintf(stderr, "the process left a log of %ju MB; the next launch's open emptied it in "
               "%.0f ms\n", size >> 20, ms);
  return {ms, std::nullopt};
}

// What SIGTERM amid the work did: the milliseconds until the process ended (none when the work
// ended before the signal's point), or why the stop could not be measured or left the library
// other than whole.
struct Stop {
  std::optional<double> ms;
  std::optional<std::string> fault;
  // The next launch's open, when the process left the log for it to empty.
  std::optional<double> nextOpenMs = std::nullopt;
};

// Starts the application on `work` and sends SIGTERM at `share` of its length `lengthMs`.
Stop stopAmid(BackupPlace& place, Work work, double share, double lengthMs) {
  removeKeptCopies(place.paths);
  const char* what = work == Work::restore ? "restore" : "backup";
  ApplicationChild app(place, work);
  if (!app.started()) return {std::nullopt, "the application did not start"};
  const std::optional<std::string> line = app.line(2h);
  if (!line || *line != "started") return {std::nullopt, "the work did not start"};
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(share * lengthMs));
  // Work that ended before its point tells nothing of a signal amid it.
  if (const auto early = app.line(0ms)) {
    std::fprintf(stderr, "%s ended before %.0f%% of its length: %s\n", what, share * 100,
                 early->c_str());
    return {};
  }
  const std::optional<double> ms = app.terminate(60s);
  if (!ms) return {std::nullopt, "the application outlived SIGTERM by a minute"};
  const NextOpen next = nextLaunchEmptiesLog(place);
  if (next.fault) return {std::nullopt, next.fault};
  if (auto fault = libraryLeftWhole(place)) return {std::nullopt, std::move(fault)};
  std::fprintf(stderr, "%s stopped at %.0f%%: ended %.0f ms after SIGTERM\n", what, share * 100,
               *ms);
  return {ms, std::nullopt, next.ms};
}

void BM_AppBackupRestore(benchmark::State& state) {
  const auto notes = static_cast<std::size_t>(state.range(0));
  BackupPlace place(notes);
  const auto patience = std::chrono::milliseconds(2h);
  std::pair<double, double> backup, restore;
  double backupWorkMs = 0, restoreWorkMs = 0;
  double backupStopWorstMs = 0, restoreStopWorstMs = 0;
  int stopped = 0;
  for (auto _ : state) {
    {
      ApplicationChild app(place, Work::backUpThenRestore);
      if (!app.started()) return state.SkipWithError("the application did not start");
      std::optional<std::pair<double, double>> backedUp, restored;
      // Each's work from its start, without the panel and the reading of the chosen file.
      Steady::time_point startedAt;
      for (std::optional<std::string> line; !restored && (line = app.line(patience));) {
        if (line->starts_with("failed")) return state.SkipWithError(line->c_str());
        if (*line == "started") startedAt = Steady::now();
        if (auto f = figures(*line, "backup")) {
          backedUp = f;
          backupWorkMs = millisecondsSince(startedAt);
        }
        if (auto f = figures(*line, "restore")) {
          restored = f;
          restoreWorkMs = millisecondsSince(startedAt);
        }
      }
      if (!backedUp || !restored)
        return state.SkipWithError("the backup and the restore did not both end");
      backup = *backedUp;
      restore = *restored;
      std::fprintf(stderr, "backup %.0f ms, peak %.0f MB; restore %.0f ms, peak %.0f MB\n",
                   backup.first, backup.second, restore.first, restore.second);
      if (!app.waitFor(5min)) return state.SkipWithError("the application did not end");
    }
    // The signal comes at shares of each's length from its start, as the backup or the
    // restore is under way.
    const std::vector<std::pair<Work, double>> stops{
        {Work::backUp, 0.5}, {Work::restore, 0.25}, {Work::restore, 0.6}};
    for (const auto& [work, share] : stops) {
      const bool restoring = work == Work::restore;
      const Stop stop = stopAmid(place, work, share, restoring ? restoreWorkMs : backupWorkMs);
      if (stop.fault) return state.SkipWithError(stop.fault->c_str());
      if (!stop.ms) continue;
      double& worst = restoring ? restoreStopWorstMs : backupStopWorstMs;
      worst = std::max(worst, *stop.ms);
      ++stopped;
    }
  }
  state.counters["notes"] = static_cast<double>(place.count);
  state.counters["backup_ms"] = backup.first;
  state.counters["restore_ms"] = restore.first;
  state.counters["backup_rss_peak_mb"] = backup.second;
  state.counters["restore_rss_peak_mb"] = restore.second;
  state.counters["rss_goal_mb"] = kMemoryGoalMB;
  state.counters["backup_rss_goal_ratio"] = backup.second / kMemoryGoalMB;
  state.counters["restore_rss_goal_ratio"] = restore.second / kMemoryGoalMB;
  state.counters["backup_stop_worst_ms"] = backupStopWorstMs;
  state.counters["restore_stop_worst_ms"] = restoreStopWorstMs;
  state.counters["stops_amid_work"] = stopped;
  state.counters["stop_goal_ms"] = kStopGoalMs;
  state.counters["backup_stop_goal_ratio"] = backupStopWorstMs / kStopGoalMs;
  state.counters["restore_stop_goal_ratio"] = restoreStopWorstMs / kStopGoalMs;
}
BENCHMARK(BM_AppBackupRestore)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kSecond)->Iterations(1);

// The restore's copy beside the library, in Backups/: its size, none when it is not there.
std::optional<std::uintmax_t> besideCopySize(const BackupPlace& place) {
  std::error_code error;
  for (fs::directory_iterator it(place.paths.backupsURL(), error), end; !error && it != end;
       it.increment(error)) {
    // The work folder's lock beside it bears the same name and goes last.
    if (!it->path().filename().string().starts_with(".restoring-") || !it->is_directory(error))
      continue;
    const auto size = fs::file_size(it->path() / "library.sqlite", error);
    return error ? std::uintmax_t{0} : size;
  }
  return std::nullopt;
}

// Starts a restore and sends SIGTERM as its copy beside the library begins to go (the swap
// committed) or once it went.
Stop stopAfterSwap(BackupPlace& place, bool atGone) {
  removeKeptCopies(place.paths);
  ApplicationChild app(place, Work::restore);
  if (!app.started()) return {std::nullopt, "the application did not start"};
  const std::optional<std::string> line = app.line(2h);
  if (!line || *line != "started") return {std::nullopt, "the work did not start"};
  std::uintmax_t largest = 0;
  bool seen = false;
  for (;;) {
    const auto size = besideCopySize(place);
    if (size && *size > 0) seen = true;
    if (seen && !size) break;
    if (!atGone && size && *size < largest) break;
    if (size) largest = std::max(largest, *size);
    if (const auto early = app.line(0ms)) {
      std::fprintf(stderr, "restore ended before its copy beside went: %s\n", early->c_str());
      return {};
    }
    std::this_thread::sleep_for(200us);
  }
  if (const auto early = app.line(0ms)) {
    std::fprintf(stderr, "restore ended before the signal: %s\n", early->c_str());
    return {};
  }
  std::error_code error;
  const auto wal = fs::file_size(place.paths.databaseURL().string() + "-wal", error);
  std::fprintf(stderr, "copy beside %s, %ju MB at most; log %ju MB at the signal\n",
               atGone ? "gone" : "shrinking", largest >> 20, wal >> 20);
  const std::optional<double> ms = app.terminate(60s);
  if (!ms) return {std::nullopt, "the application outlived SIGTERM by a minute"};
  const NextOpen next = nextLaunchEmptiesLog(place);
  if (next.fault) return {std::nullopt, next.fault};
  if (auto fault = libraryLeftWhole(place)) return {std::nullopt, std::move(fault)};
  std::fprintf(stderr, "restore stopped after the swap: ended %.0f ms after SIGTERM\n", *ms);
  return {ms, std::nullopt, next.ms};
}

void BM_AppRestoreStopAfterSwap(benchmark::State& state) {
  const auto notes = static_cast<std::size_t>(state.range(0));
  BackupPlace place(notes);
  double worst = 0;
  double nextOpenWorst = 0;
  for (auto _ : state) {
    {
      ApplicationChild app(place, Work::backUpThenRestore);
      if (!app.started()) return state.SkipWithError("the application did not start");
      for (std::optional<std::string> line; (line = app.line(2h));) {
        if (line->starts_with("failed")) return state.SkipWithError(line->c_str());
        if (line->starts_with("restore")) break;
      }
      if (!app.waitFor(5min)) return state.SkipWithError("the application did not end");
    }
    // As the copy beside starts to go, the swap just committed, and once it is gone.
    for (const bool atGone : {false, true}) {
      const Stop stop = stopAfterSwap(place, atGone);
      if (stop.fault) return state.SkipWithError(stop.fault->c_str());
      if (stop.ms) worst = std::max(worst, *stop.ms);
      if (stop.nextOpenMs) nextOpenWorst = std::max(nextOpenWorst, *stop.nextOpenMs);
    }
  }
  state.counters["stop_worst_ms"] = worst;
  state.counters["stop_goal_ratio"] = worst / kStopGoalMs;
  state.counters["next_open_worst_ms"] = nextOpenWorst;
}
BENCHMARK(BM_AppRestoreStopAfterSwap)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kSecond)
    ->Iterations(1);

// One `kivonotes create` of a note of its own in the place's library, as a script runs it: its
// milliseconds, and its complaint when it did not create the note.
struct Create {
  double ms = 0;
  std::optional<std::string> refusal;
};

Create createNote(const BackupPlace& place, const std::string& title) {
  test::ProcessOptions options;
  for (char** variable = environ; *variable; ++variable) {
    const std::string entry = *variable;
    const auto equals = entry.find('=');
    if (equals != std::string::npos)
      options.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  Create create;
  test::ProcessResult result;
  create.ms = bench::millisecondsOf([&] {
    result = test::runProcess(KIVONOTES_EXECUTABLE,
                              {"--data-dir", place.paths.root.string(), "create", title,
                               "--content", "Written meanwhile\nby a script"},
                              options);
  });
  if (!result.exited || result.status != 0) create.refusal = result.err;
  return create;
}

// One "Backup Notes…" to the place's stopped-backup file: its work's length from its start,
// the application's resident peak meanwhile, and the creates `creating` asked for while it ran
// (from its start to its end); the fault when it did not end.
struct BackupRun {
  double workMs = 0;
  double peakMB = 0;
  std::vector<Create> creates;
  std::optional<std::string> fault;
};

BackupRun failedRun(std::string why) {
  BackupRun run;
  run.fault = std::move(why);
  return run;
}

BackupRun backUpOnce(BackupPlace& place, bool creating) {
  removeKeptCopies(place.paths);
  fs::remove(place.stoppedBackup);
  BackupRun run;
  ApplicationChild app(place, Work::backUp);
  if (!app.started()) return failedRun("the application did not start");
  const auto end = Steady::now() + 2h;
  Steady::time_point startedAt;
  bool started = false;
  while (Steady::now() < end) {
    const bool meanwhile = creating && started;
    if (meanwhile)
      run.creates.push_back(
          createNote(place, "Meanwhile " + std::to_string(run.creates.size())));
    // A script's creates a tenth of a second apart: beside creates back to back, the backup
    // took more than twice its length.
    const std::optional<std::string> line = app.line(meanwhile ? 100ms : 1s);
    if (!line) continue;
    if (line->starts_with("failed")) return failedRun(*line);
    if (*line == "started") {
      startedAt = Steady::now();
      started = true;
    }
    if (const auto ended = figures(*line, "backup")) {
      run.workMs = millisecondsSince(startedAt);
      run.peakMB = ended->second;
      if (!app.waitFor(5min)) return failedRun("the application did not end");
      return run;
    }
  }
  return failedRun("the backup did not end");
}

// The median and the longest of the creates' times, and how many of them were refused.
struct CreateFigures {
  double medianMs = 0;
  double longestMs = 0;
  int refused = 0;
};

CreateFigures createFigures(const std::vector<Create>& creates) {
  std::vector<double> ms;
  int refused = 0;
  for (const Create& create : creates) {
    ms.push_back(create.ms);
    if (create.refusal) {
      ++refused;
      std::fprintf(stderr, "a create was refused after %.0f ms: %s\n", create.ms,
                   create.refusal->c_str());
    }
  }
  if (ms.empty()) return {0, 0, refused};
  return {bench::quantile(ms, 0.5), bench::quantile(ms, 1.0), refused};
}

// "Backup Notes…" alone through the same application: its work against the bare ZIP of the same
// files (the backup unpacked, then zipped by the ZIP writer alone), goal at most 2 times, and
// its resident peak against 300 MB; a `kivonotes create` while another backup runs against the
// same command before the launch, with no backup under way (the median of each), goal at most
// 2 times; and SIGTERM at a quarter and at three fifths of the backup's length.
// (--benchmark_filter=AppBackup/; AppBackup/10000/ for the smaller library alone)
constexpr double kBackupGoalRatio = 2;
constexpr double kCreateGoalRatio = 2;

void BM_AppBackup(benchmark::State& state) {
  const auto notes = static_cast<std::size_t>(state.range(0));
  BackupPlace place(notes);
  BackupRun alone;
  CreateFigures createAlone, createDuring;
  double zipMs = 0, stopWorstMs = 0;
  int created = 0, stopped = 0;
  for (auto _ : state) {
    std::vector<Create> before;
    for (int i = 0; i < 9; ++i) before.push_back(createNote(place, "Before " + std::to_string(i)));
    createAlone = createFigures(before);

    alone = backUpOnce(place, false);
    if (alone.fault) return state.SkipWithError(alone.fault->c_str());
    const fs::path tree = place.folder.path() / "Unpacked";
    BackupPackage::unpack(place.stoppedBackup, tree);
    fs::remove(place.stoppedBackup);
    const fs::path zip = place.folder.path() / "bare.zip";
    zipMs = bench::millisecondsOf([&] {
      PortableZIP::create(tree, zip,
                          PortableZIP::Limits::backups(std::numeric_limits<std::int64_t>::max()));
    });
    fs::remove_all(tree);
    fs::remove(zip);
    std::fprintf(stderr, "backup %.0f ms, peak %.0f MB; bare zip %.0f ms\n", alone.workMs,
                 alone.peakMB, zipMs);

    const BackupRun during = backUpOnce(place, true);
    if (during.fault) return state.SkipWithError(during.fault->c_str());
    createDuring = createFigures(during.creates);
    created = static_cast<int>(during.creates.size());
    std::fprintf(stderr,
                 "create alone %.0f ms (longest %.0f), during a backup %.0f ms (longest %.0f; %d "
                 "creates); that backup %.0f ms\n",
                 createAlone.medianMs, createAlone.longestMs, createDuring.medianMs,
                 createDuring.longestMs, created, during.workMs);
    fs::remove(place.stoppedBackup);
    // The stops find every note the creates made.
    place.count = AppDatabase(place.paths.databaseURL()).read([](Connection& c) {
      return c.selectOne<std::int64_t>("SELECT COUNT(*) FROM note").value_or(0);
    });

    for (const double share : {0.25, 0.6}) {
      const Stop stop = stopAmid(place, Work::backUp, share, alone.workMs);
      if (stop.fault) return state.SkipWithError(stop.fault->c_str());
      if (!stop.ms) continue;
      stopWorstMs = std::max(stopWorstMs, *stop.ms);
      ++stopped;
    }
  }
  state.counters["notes"] = static_cast<double>(notes);
  state.counters["backup_ms"] = alone.workMs;
  state.counters["zip_ms"] = zipMs;
  state.counters["backup_zip_ratio"] = alone.workMs / zipMs;
  state.counters["backup_goal_ratio"] = kBackupGoalRatio;
  state.counters["backup_rss_peak_mb"] = alone.peakMB;
  state.counters["rss_goal_mb"] = kMemoryGoalMB;
  state.counters["backup_rss_goal_ratio"] = alone.peakMB / kMemoryGoalMB;
  state.counters["create_alone_ms"] = createAlone.medianMs;
  state.counters["create_during_backup_ms"] = createDuring.medianMs;
  state.counters["create_during_backup_longest_ms"] = createDuring.longestMs;
  state.counters["create_ratio"] = createDuring.medianMs / createAlone.medianMs;
  state.counters["create_longest_ratio"] = createDuring.longestMs / createAlone.longestMs;
  state.counters["create_goal_ratio"] = kCreateGoalRatio;
  state.counters["creates_during_backup"] = created;
  state.counters["creates_refused"] = createAlone.refused + createDuring.refused;
  state.counters["stop_worst_ms"] = stopWorstMs;
  state.counters["stops_amid_work"] = stopped;
  state.counters["stop_goal_ms"] = kStopGoalMs;
  state.counters["stop_goal_ratio"] = stopWorstMs / kStopGoalMs;
}
BENCHMARK(BM_AppBackup)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace kivo
