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
// whole, its notes all there, its write-ahead log checkpointed.
// (--benchmark_filter=AppBackupRestore; AppBackupRestore/10000/ for the smaller library alone)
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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/backupui/backup_driving.h"
#include "app_process.h"
#include "backupui/backup_model.h"
#include "db/app_database.h"
#include "large_library.h"
#include "main_window_launch.h"
#include "mainwindow/main_window_state.h"
#include "resident_peak.h"
#include "shell/app_delegate.h"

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

// In the child: the application over the place's library, doing `work`. Reports "started" as
// the backup or restore begins, "backup <ms> <peak MB>" and "restore <ms> <peak MB>" as each
// ends, and "failed <why>"; runs until the work is done or a quit signal ends it.
int runApplication(BackupPlace& place, Work work, int fd) {
  // As kivonotes-app's main sets it.
  ::mallopt(M_ARENA_MAX, 2);
  QApplication application(place.argc, place.argv);
  AppDelegate delegate(place.arguments);
  delegate.connectQuitRequests();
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
  return QApplication::exec();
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
      removeKeptCopies(place.paths);
      const bool restoring = work == Work::restore;
      ApplicationChild app(place, work);
      if (!app.started()) return state.SkipWithError("the application did not start");
      const std::optional<std::string> line = app.line(patience);
      if (!line || *line != "started") return state.SkipWithError("the work did not start");
      const double length = restoring ? restoreWorkMs : backupWorkMs;
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(share * length));
      // Work that ended before its point tells nothing of a signal amid it.
      if (const auto early = app.line(0ms)) {
        std::fprintf(stderr, "%s ended before %.0f%% of its length: %s\n",
                     restoring ? "restore" : "backup", share * 100, early->c_str());
        continue;
      }
      const std::optional<double> ms = app.terminate(60s);
      if (!ms) return state.SkipWithError("the application outlived SIGTERM by a minute");
      if (const auto fault = libraryLeftWhole(place)) return state.SkipWithError(fault->c_str());
      std::fprintf(stderr, "%s stopped at %.0f%%: ended %.0f ms after SIGTERM\n",
                   restoring ? "restore" : "backup", share * 100, *ms);
      double& worst = restoring ? restoreStopWorstMs : backupStopWorstMs;
      worst = std::max(worst, *ms);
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

}  // namespace
}  // namespace kivo
