// Nesting a tag carried by 10,000 notes of the shared 100,000-note library through the sidebar,
// from the drop on the target row through the confirmation's "Move" until the window's tag tree
// shows the moved tag, against the store's rename of the same tag alone, sampled alternately in
// one run (ratio path / limit).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "appmodel/app_model.h"
#include "db/connection.h"
#include "large_library.h"
#include "library/library_model.h"
#include "mainwindow/main_window.h"
#include "mainwindow/main_window_state.h"
#include "mainwindow/sidebar_view.h"
#include "paired_samples.h"
#include "scenes/kivo_notes_app.h"
#include "shell/app_delegate.h"
#include "store/tag_position.h"
#include "store/tag_rewrite.h"
#include "synced_file.h"

namespace kivo {
namespace {

constexpr std::size_t kTagged = 10'000;
constexpr const char* kChild = "benchnest";
constexpr const char* kParent = "benchparent";
constexpr const char* kMoved = "benchparent/benchnest";

bool treeHas(const std::vector<TagNode>& nodes, const std::string& path) {
  for (const TagNode& node : nodes)
    if (node.path == path || treeHas(node.children, path)) return true;
  return false;
}

void BM_NestTagThroughSidebar(benchmark::State& state) {
  bench::BenchFolder folder("kivo-bench-tags-ui");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Chromium's sandbox cannot start as root; only then, and only here, it is left off.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  const AppPaths paths{folder.path() / "Library"};
  paths.createDirectories();
  std::filesystem::copy_file(bench::LargeLibrary::shared().file(), paths.databaseURL());
  int argc = 1;
  char name[] = "kivo_bench";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  auto delegate = std::make_unique<AppDelegate>(
      std::vector<std::string>{"kivonotes-app", "--data-dir", paths.root.string()});
  if (delegate->app() == nullptr) return state.SkipWithError("the library did not open");
  delegate->openScenes();
  delegate->applicationDidFinishLaunching();
  for (int i = 0; i < 200 && delegate->mainWindow()->mainWindow() == nullptr; ++i)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  MainWindow* window = delegate->mainWindow()->mainWindow();
  if (window == nullptr) return state.SkipWithError("no main window");
  AppEnvironment& environment = delegate->app()->environment();
  LibraryModel& model = window->state().model();
  SidebarView& sidebar = *window->sidebar();

  // The tag to move, on 10,000 editable notes, and the tag it moves under.
  const auto ids = environment.database().read([](Connection& c) {
    std::vector<std::string> out;
    auto statement = c.prepare(
        "SELECT id FROM note WHERE location = 'notes' AND isLocked = 0 AND isReadOnly = 0 "
        "ORDER BY id LIMIT ?");
    statement.bindAll(static_cast<std::int64_t>(kTagged));
    while (statement.step()) out.push_back(statement.columnText(0));
    return out;
  });
  const NoteStore& store = environment.store();
  store.addTag(kChild, ids, TagPosition::bottom, bench::LargeLibrary::now, true);
  store.addTag(kParent, {ids.front()}, TagPosition::bottom, bench::LargeLibrary::now, true);
  model.refresh();

  // Each sample moves the tag under the parent through the sidebar and then back with the
  // store alone: the same tag on the same notes both ways.
  std::vector<double> path, limit;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      path.push_back(bench::millisecondsOf([&] {
        sidebar.dropOnTag(kParent, {{SidebarDropItem::Tag{kChild}}});
        QMessageBox* alert = sidebar.tagConfirmationAlert();
        if (alert == nullptr) return;
        for (QAbstractButton* button : alert->buttons())
          if (button->text() == "Move") button->click();
        while (!treeHas(model.tagTree(), kMoved)) QApplication::processEvents();
      }));
      if (!treeHas(model.tagTree(), kMoved)) return state.SkipWithError("the tag did not move");
      limit.push_back(bench::millisecondsOf([&] {
        TagRewrites::renameTag(store, kMoved, kChild, bench::LargeLibrary::now, false);
      }));
      model.refresh();
      QApplication::processEvents();
    }
  }
  bench::report(state, path, limit, ids.size());
  delegate.reset();
  QApplication::processEvents();
}
BENCHMARK(BM_NestTagThroughSidebar)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
