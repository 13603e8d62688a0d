// Opening a note in a window of its own on the shared 100,000-note library, off screen: from
// AppModel::openNote with newWindow until the new window's editor page painted the note's text,
// beside the same note shown through openNote in the already open main window's editor, timed
// to the same point. Each sample takes another note, first in a new window (closed again), then
// in the main window. Qt WebEngine starts once per process: the launch and every sample run in
// one child process, which reports its figures back through a pipe.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_process.h"
#include "appmodel/main_window_host.h"
#include "appmodel/note_window_host.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/app_paths.h"
#include "large_library.h"
#include "library/library_model.h"
#include "main_window_launch.h"
#include "paired_samples.h"
#include "shell/app_delegate.h"
#include "synced_file.h"

namespace kivo {
namespace {

using bench::inChild;
using bench::paintedNote;
using bench::spinUntil;

// The launch and its library, in a folder of their own.
struct LaunchPlace : bench::LaunchFolder {
  LaunchPlace() : LaunchFolder("kivo-bench-notewindow") {
    std::filesystem::copy_file(bench::LargeLibrary::cachedFile(), paths.databaseURL());
  }
};

NoteWindowHost* noteWindowOf(AppDelegate& delegate, const std::string& noteId) {
  for (NoteWindowHost* host : delegate.scenes()->noteWindows())
    if (host->isVisible() && host->noteId() == noteId && host->state() != nullptr) return host;
  return nullptr;
}

// Figures: the note window samples, the main window samples, then the time spent inside each
// openNote call, for both; empty when a step failed.
std::vector<double> openInBothWindows(LaunchPlace& place, int count) {
  // Every wait has the list's deadline: at 100,000 notes on a loaded machine the first note
  // window's page, started beside the main window's, took longer than the usual 30 seconds.
  constexpr std::chrono::seconds patience(120);
  // A step that failed says which, since they all end the run alike.
  const auto failed = [](const std::string& step) {
    std::fprintf(stderr, "note window bench: %s\n", step.c_str());
    return std::vector<double>{};
  };
  // On a loaded machine the editor's page took over 30 seconds to be ready beside the launch
  // of a 100,000-note library: it gets the list's deadline.
  bench::LaunchedMainWindow launched(place, patience);
  if (launched.failure) return failed(*launched.failure);
  MainWindowState* main = launched.main;
  AppDelegate& delegate = launched.delegate;
  AppModel* app = delegate.app();

  // The list arrives after the editor at this size: the notes are picked from the whole list
  // once it holds every note the sidebar counts in Notes.
  LibraryModel& model = main->model();
  if (!spinUntil(
          [&] {
            return model.counts().notes > 0 &&
                   model.items().size() == std::size_t(model.counts().notes);
          },
          patience))
    return failed("the main window did not list every note");
  // Notes spread over the list, none locked (those show the lock, not their text).
  std::vector<std::string> notes;
  const std::vector<NoteListKey>& items = model.items();
  const std::size_t wanted = std::size_t(count) + 1;
  for (std::size_t i = 0; i < items.size() && notes.size() < wanted;
       i += std::max<std::size_t>(1, items.size() / (wanted + 3))) {
    if (!items[i].isLocked) notes.push_back(items[i].id);
  }
  if (notes.size() < wanted) return failed("too few unlocked notes");

  std::vector<double> inNoteWindow, inMainWindow, windowCalls, mainCalls;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const std::string& id = notes[i];
    OpenNoteRequest inWindow;
    inWindow.noteId = id;
    inWindow.newWindow = true;
    QPointer<NoteWindowHost> window;
    bool painted = false, opened = false;
    double windowCallMs = 0, mainCallMs = 0;
    const double windowMs = bench::millisecondsOf([&] {
      windowCallMs = bench::millisecondsOf([&] { opened = app->openNote(inWindow); });
      if (!opened) return;
      spinUntil([&] { return (window = noteWindowOf(delegate, id)) != nullptr; }, patience);
      if (window == nullptr) return;
      QtEditorBridgeController* editor = window->state()->editor.get();
      painted = spinUntil([&] { return paintedNote(editor, id); }, patience);
    });
    if (!opened) return failed("openNote refused a note window for " + id);
    if (window == nullptr) return failed("no window showed " + id);
    if (!painted) return failed("the note window did not paint " + id);
    window->close();
    spinUntil([&] { return window->state() == nullptr || window->state()->isClosed(); }, patience);
    delete window.data();
    QApplication::processEvents();

    OpenNoteRequest inMain;
    inMain.noteId = id;
    const double mainMs = bench::millisecondsOf([&] {
      mainCallMs = bench::millisecondsOf([&] { opened = app->openNote(inMain); });
      if (!opened) return;
      painted = spinUntil([&] { return paintedNote(main->editor.get(), id); }, patience);
    });
    if (!opened) return failed("openNote refused the main window for " + id);
    if (!painted) return failed("the main window did not paint " + id);
    // The first round starts the note windows' page process and caches: not a sample.
    if (i == 0) continue;
    inNoteWindow.push_back(windowMs);
    inMainWindow.push_back(mainMs);
    windowCalls.push_back(windowCallMs);
    mainCalls.push_back(mainCallMs);
  }
  std::vector<double> figures;
  for (const auto* part : {&inNoteWindow, &inMainWindow, &windowCalls, &mainCalls})
    figures.insert(figures.end(), part->begin(), part->end());
  return figures;
}

void BM_NoteWindowOpenUntilTextPainted(benchmark::State& state) {
  LaunchPlace place;
  const int count = bench::sampleCount();
  std::optional<std::vector<double>> figures;
  for (auto _ : state) figures = inChild([&] { return openInBothWindows(place, count); });
  const auto n = std::size_t(count);
  if (!figures || figures->size() != 4 * n) {
    state.SkipWithError("a note was not painted in its window or in the main window");
    return;
  }
  const auto part = [&](std::size_t i) {
    return std::vector<double>(figures->begin() + std::ptrdiff_t(i * n),
                               figures->begin() + std::ptrdiff_t((i + 1) * n));
  };
  bench::report(state, part(0), part(1), bench::LargeLibrary::kNotes);
  // Where the time goes: inside the openNote call, the rest waits for the page.
  state.counters["call_median_ms"] = bench::quantile(part(2), 0.5);
  state.counters["limit_call_median_ms"] = bench::quantile(part(3), 0.5);
}
BENCHMARK(BM_NoteWindowOpenUntilTextPainted)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
