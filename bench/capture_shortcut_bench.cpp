// The global capture shortcut on an X server (Xvfb, grabbed by the application's own key grab),
// off screen: from the press reaching the application until the new capture window's editor
// page painted its empty note, beside an existing note opened in a new window through
// AppModel::openNote, timed to the same point. Each sample closes its windows again. One child
// process holds the launch and every sample, as Qt WebEngine starts once per process.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/xvfb_server.h"
#include "app_process.h"
#include "appmodel/note_window_host.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "paired_samples.h"
#include "shell/app_delegate.h"

namespace kivo {
namespace {

using bench::inChild;
using bench::paintedNote;
using bench::spinUntil;

NoteWindowHost* windowOf(AppDelegate& delegate, const std::string& noteId) {
  for (NoteWindowHost* host : delegate.scenes()->noteWindows())
    if (host->isVisible() && host->state() != nullptr && host->state()->noteId() == noteId)
      return host;
  return nullptr;
}

bool closeWindow(AppDelegate& delegate, NoteWindowHost* host) {
  QPointer<NoteWindowHost> window(host);
  window->close();
  const bool closed = spinUntil(
      [&] { return window.isNull() || window->state() == nullptr || window->state()->isClosed(); });
  spinUntil([&] { return delegate.app()->captureClosesRunning() == 0; });
  QApplication::processEvents();
  return closed;
}

// The shortcut samples, then the openNote samples; empty when a step failed.
std::vector<double> pressAndOpen(bench::LaunchFolder& place, int count) {
  QApplication application(place.argc, place.argv);
  // Qt stays off screen: only the application's own connections use the server.
  test::XvfbServer xvfb;
  if (xvfb.display().empty()) return {};
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  AppDelegate delegate(place.arguments);
  AppModel* app = delegate.app();
  if (app == nullptr) return {};
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  CaptureHotKeyController* hotKey = delegate.captureHotKey();
  if (hotKey == nullptr) return {};
  delegate.captureSettings().setShortcutEnabled(true);
  hotKey->refresh();
  if (hotKey->lastError()) return {};
  std::chrono::steady_clock::time_point pressed;
  const std::function<void()> capture = hotKey->onPress;
  hotKey->onPress = [&] {
    pressed = std::chrono::steady_clock::now();
    capture();
  };

  std::vector<std::string> notes;
  for (int i = 0; i <= count; ++i)
    notes.push_back(app->environment()
                        .store()
                        .createNote("# Note " + std::to_string(i) + "\n\nA line to show.\n",
                                    app->environment().now())
                        .id);

  std::vector<double> shortcut, openNote;
  for (int i = 0; i <= count; ++i) {
    const std::size_t before = delegate.scenes()->noteWindows().size();
    pressed = {};
    QProcess::execute("xdotool", {"key", "ctrl+alt+super+n"});
    NoteWindowHost* capture = nullptr;
    if (!spinUntil([&] {
          const auto windows = delegate.scenes()->noteWindows();
          if (windows.size() <= before || windows.back()->state() == nullptr) return false;
          capture = windows.back();
          return paintedNote(capture->state()->editor.get(), capture->state()->noteId());
        }))
      return {};
    const double pressMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed)
            .count();
    if (!closeWindow(delegate, capture)) return {};

    OpenNoteRequest request;
    request.noteId = notes[std::size_t(i)];
    request.newWindow = true;
    NoteWindowHost* window = nullptr;
    bool painted = false;
    const double openMs = bench::millisecondsOf([&] {
      if (!app->openNote(request)) return;
      window = windowOf(delegate, request.noteId);
      if (window == nullptr) return;
      painted =
          spinUntil([&] { return paintedNote(window->state()->editor.get(), request.noteId); });
    });
    if (!painted || !closeWindow(delegate, window)) return {};
    // The first round starts the note windows' page process: not a sample.
    if (i == 0) continue;
    shortcut.push_back(pressMs);
    openNote.push_back(openMs);
  }
  std::vector<double> figures = shortcut;
  figures.insert(figures.end(), openNote.begin(), openNote.end());
  return figures;
}

void BM_CaptureShortcutUntilCaptureWindowPainted(benchmark::State& state) {
  if (!test::XvfbServer::onPath("Xvfb") || !test::XvfbServer::onPath("xdotool")) {
    state.SkipWithError("Xvfb and xdotool are needed");
    return;
  }
  bench::LaunchFolder place("kivo-bench-capture");
  const int count = bench::sampleCount();
  std::optional<std::vector<double>> figures;
  for (auto _ : state) figures = inChild([&] { return pressAndOpen(place, count); });
  const auto n = std::size_t(count);
  if (!figures || figures->size() != 2 * n) {
    state.SkipWithError("a capture window or a note window did not show its note");
    return;
  }
  bench::report(state, std::vector<double>(figures->begin(), figures->begin() + std::ptrdiff_t(n)),
                std::vector<double>(figures->begin() + std::ptrdiff_t(n), figures->end()), n);
}
BENCHMARK(BM_CaptureShortcutUntilCaptureWindowPainted)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
