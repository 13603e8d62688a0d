// The main window on the shared 100,000-note library, off screen: launching until the note
// list's first rows are painted (against the 1 s goal, with the process's resident memory at
// that moment against the 300 MB goal), beside a bare QApplication showing one empty window;
// and scrolling the list from top to bottom a page at a time, with the number of rows whose
// texts were read. Qt WebEngine starts once per process: every launch runs in a child process
// of its own, which reports its figures back through a pipe.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QListView>
#include <QScrollBar>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_process.h"
#include "appmodel/main_window_host.h"
#include "foundation/app_paths.h"
#include "large_library.h"
#include "library/library_model.h"
#include "mainwindow/main_window.h"
#include "notelist/note_list_model.h"
#include "notelist/note_list_view.h"
#include "paired_samples.h"
#include "shell/app_delegate.h"
#include "synced_file.h"

namespace kivo {
namespace {

constexpr double kLaunchGoalMs = 1000;
constexpr double kMemoryGoalMB = 300;

double residentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

using bench::inChild;

// Sees the list's viewport paint once its first row has its texts.
class FirstRowsPainted final : public QObject {
 public:
  FirstRowsPainted(QListView& list) : list_(list) { list.viewport()->installEventFilter(this); }
  bool painted = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !painted) {
      auto* rows = qobject_cast<NoteListModel*>(list_.model());
      if (rows != nullptr && rows->rowCount() > 0 && rows->item(0)) painted = true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QListView& list_;
};

// The launches and their library, in a folder of their own.
struct LaunchPlace : bench::LaunchFolder {
  LaunchPlace() : LaunchFolder("kivo-bench-mainwindow") {
    // Copied from the cache: this process never opens it, its children do.
    std::filesystem::copy_file(bench::LargeLibrary::cachedFile(), paths.databaseURL());
  }
};

NoteListView* noteListOf(AppDelegate& delegate) {
  MainWindowHost* host = delegate.mainWindow();
  MainWindow* window = host != nullptr ? host->mainWindow() : nullptr;
  return window != nullptr ? window->noteList() : nullptr;
}

void BM_MainWindowUntilFirstRowsPainted(benchmark::State& state) {
  LaunchPlace place;
  // Figures of one launch: milliseconds, resident MB, whether the rows were painted.
  auto launch = [&]() -> std::vector<double> {
    std::unique_ptr<QApplication> application;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<FirstRowsPainted> watch;
    bool painted = false;
    const double ms = bench::millisecondsOf([&] {
      application = std::make_unique<QApplication>(place.argc, place.argv);
      delegate = std::make_unique<AppDelegate>(place.arguments);
      if (delegate->app() == nullptr) return;
      delegate->openScenes();
      delegate->applicationDidFinishLaunching();
      NoteListView* list = noteListOf(*delegate);
      if (list == nullptr) return;
      watch = std::make_unique<FirstRowsPainted>(list->listView());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!watch->painted && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      painted = watch->painted;
    });
    return {ms, residentMB(), painted ? 1.0 : 0.0};
  };
  auto bare = [&]() -> std::vector<double> {
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QWidget> window;
    const double ms = bench::millisecondsOf([&] {
      application = std::make_unique<QApplication>(place.argc, place.argv);
      window = std::make_unique<QWidget>();
      window->resize(1100, 700);
      window->show();
      QApplication::processEvents();
    });
    return {ms, residentMB()};
  };
  inChild(launch);  // the copy is migrated once, outside the samples
  std::vector<double> launches, windows, memory, bareMemory;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      const auto one = inChild(launch);
      const auto other = inChild(bare);
      if (!one || !other || (*one)[2] == 0) {
        state.SkipWithError("a launch failed or never painted the list's first rows");
        return;
      }
      launches.push_back((*one)[0]);
      memory.push_back((*one)[1]);
      windows.push_back((*other)[0]);
      bareMemory.push_back((*other)[1]);
    }
  }
  bench::report(state, launches, windows, bench::LargeLibrary::kNotes);
  state.counters["goal_ms"] = kLaunchGoalMs;
  state.counters["goal_ratio_median"] = bench::quantile(launches, 0.5) / kLaunchGoalMs;
  state.counters["goal_ratio_p95"] = bench::quantile(launches, 0.95) / kLaunchGoalMs;
  state.counters["rss_median_mb"] = bench::quantile(memory, 0.5);
  state.counters["rss_goal_ratio"] = bench::quantile(memory, 0.5) / kMemoryGoalMB;
  state.counters["bare_rss_median_mb"] = bench::quantile(bareMemory, 0.5);
}
BENCHMARK(BM_MainWindowUntilFirstRowsPainted)->Iterations(1)->Unit(benchmark::kMillisecond);

// Figures of one scroll: the step medians and 95th percentiles of the path and the bare read,
// pages scrolled, rows whose texts were read, rows of the pages visited, rows listed.
std::vector<double> scrollTopToBottom(LaunchPlace& place) {
  QApplication application(place.argc, place.argv);
  AppDelegate delegate(place.arguments);
  if (delegate.app() == nullptr) return {};
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  NoteListView* list = noteListOf(delegate);
  if (list == nullptr) return {};
  QListView& view = list->listView();
  LibraryModel& model = delegate.mainWindow()->state()->model();
  const auto settle = [] {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  };
  settle();

  const AppDatabase& db = delegate.app()->environment().database();
  std::string bare =
      "SELECT n.id, n.title, n.subtitle, n.captureSource, s.firstImage\n"
      "FROM note n LEFT JOIN note_stats s ON s.noteId = n.id WHERE n.id IN (?";
  for (std::size_t i = 1; i < LibraryModel::rowPageSize; ++i) bare += ", ?";
  bare += ")";

  std::vector<double> steps, limits;
  std::set<std::size_t> visitedPages;
  const std::size_t readBefore = model.rowTextsRead();
  const std::size_t listed = model.items().size();
  QScrollBar* bar = view.verticalScrollBar();
  bar->setValue(0);
  settle();
  const std::size_t visible = std::size_t(std::max(1, bar->pageStep()));
  while (true) {
    steps.push_back(bench::millisecondsOf([&] {
      bar->setValue(bar->value() + bar->pageStep());
      // The page's texts are asked for on this turn and painted when they are in.
      settle();
    }));
    const QModelIndex top = view.indexAt(QPoint(1, 1));
    if (top.isValid()) {
      const std::size_t first = std::size_t(top.row());
      for (std::size_t row = first; row < std::min(listed, first + visible); ++row)
        visitedPages.insert(row / LibraryModel::rowPageSize);
      // The same number of rows read bare, by id.
      std::vector<DatabaseValue> ids;
      for (std::size_t i = first; i < first + LibraryModel::rowPageSize; ++i)
        ids.emplace_back(i < listed ? model.items()[i].id : std::string());
      limits.push_back(bench::millisecondsOf(
          [&] { db.read([&](Connection& c) { return bench::bareRows(c, bare, ids); }); }));
    }
    if (bar->value() >= bar->maximum()) break;
  }
  if (limits.empty()) return {};
  return {bench::quantile(steps, 0.5),
          bench::quantile(steps, 0.95),
          bench::quantile(limits, 0.5),
          bench::quantile(limits, 0.95),
          double(steps.size()),
          double(model.rowTextsRead() - readBefore),
          double(std::min(listed, visitedPages.size() * LibraryModel::rowPageSize)),
          double(listed)};
}

void BM_MainWindowScrollTopToBottom(benchmark::State& state) {
  LaunchPlace place;
  std::optional<std::vector<double>> figures;
  for (auto _ : state) figures = inChild([&] { return scrollTopToBottom(place); });
  if (!figures || figures->size() != 8) {
    state.SkipWithError("the scroll did not finish");
    return;
  }
  const std::vector<double>& f = *figures;
  state.counters["step_median_ms"] = f[0];
  state.counters["step_p95_ms"] = f[1];
  state.counters["limit_median_ms"] = f[2];
  state.counters["limit_p95_ms"] = f[3];
  state.counters["ratio_median"] = f[0] / f[2];
  state.counters["ratio_p95"] = f[1] / f[3];
  state.counters["pages_scrolled"] = f[4];
  state.counters["rows_texts_read"] = f[5];
  state.counters["rows_of_visited_pages"] = f[6];
  state.counters["rows"] = f[7];
  state.counters["read_of_visited_ratio"] = f[6] > 0 ? f[5] / f[6] : 0;
}
BENCHMARK(BM_MainWindowScrollTopToBottom)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
