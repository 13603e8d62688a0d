#pragma once

// Benchmarks that launch the application or its editor page: Qt WebEngine starts once per
// process, so each launch runs in a child process of its own, which reports its figures back
// through a pipe.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QString>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "editorhost/editor_web_view.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/app_paths.h"
#include "synced_file.h"

namespace kivo::bench {

namespace child_detail {

inline bool writeSeries(int fd, const std::vector<double>& values) {
  const std::size_t n = values.size();
  if (::write(fd, &n, sizeof n) != ssize_t(sizeof n)) return false;
  return n == 0 || ::write(fd, values.data(), n * sizeof(double)) == ssize_t(n * sizeof(double));
}

inline bool readSeries(int fd, std::vector<double>& values) {
  std::size_t n = 0;
  if (::read(fd, &n, sizeof n) != ssize_t(sizeof n)) return false;
  values.resize(n);
  std::size_t got = 0;
  while (got < n * sizeof(double)) {
    const ssize_t r =
        ::read(fd, reinterpret_cast<char*>(values.data()) + got, n * sizeof(double) - got);
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

}  // namespace child_detail

// The editor page's scheme must be known before any application exists in the process; the
// page views draw as the application's do: in software where there is no GPU, else sharing one
// GL context.
inline const bool pageSchemeRegistered = [] {
  AssetSchemeHandler::registerScheme();
  if (!drawInSoftwareWithoutGPU()) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return true;
}();

// Where a child measures the page: the offscreen platform, and Chromium's sandbox left off only
// as root, where it cannot start.
inline void useOffscreenPage() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

// Runs `work` in a child process and returns the series of figures it gave; none when it
// failed or gave nothing.
inline std::optional<std::vector<std::vector<double>>> inChildSeries(
    const std::function<std::vector<std::vector<double>>()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    const std::vector<std::vector<double>> series = work();
    bool written = !series.empty();
    for (const auto& values : series)
      written = written && child_detail::writeSeries(fds[1], values);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::vector<std::vector<double>> series;
  for (std::vector<double> values; child_detail::readSeries(fds[0], values);)
    series.push_back(values);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || series.empty()) return std::nullopt;
  return series;
}

// The same for one series of figures; none also when it was empty.
inline std::optional<std::vector<double>> inChild(
    const std::function<std::vector<double>()>& work) {
  const auto series = inChildSeries([&] { return std::vector<std::vector<double>>{work()}; });
  if (!series || series->front().empty()) return std::nullopt;
  return series->front();
}

// Runs the loop until `done` holds; false when it did not within `limit`.
inline bool spinUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

// The script's result in the page's main world as text, once the page answered.
inline std::string evaluate(QWebEnginePage* page, const QString& script) {
  std::optional<QString> result;
  page->runJavaScript(script, QWebEngineScript::MainWorld,
                      [&](const QVariant& value) { result = value.toString(); });
  spinUntil([&] { return result.has_value(); });
  return result ? result->toStdString() : std::string();
}

// Whether the editor's page holds the note and drew a frame after it took it: the first call
// that sees the note asks for the next animation frame, a later one sees it drawn.
inline bool paintedNote(QtEditorBridgeController* editor, const std::string& noteId) {
  if (editor == nullptr || !editor->isEditorReady() || editor->webView() == nullptr) return false;
  const QString id = QString::fromStdString(nlohmann::json(noteId).dump());
  return evaluate(editor->webView()->page(),
                  "(function(){var k=window.__morvelin;if(!k||!k.inspect)return '';"
                  "if(k.inspect().noteId!==" +
                      id +
                      ")return '';"
                      "if(window.__paintedFor!==" +
                      id + "){window.__paintedFor=" + id +
                      ";window.__painted=false;"
                      "requestAnimationFrame(function(){window.__painted=true;});}"
                      "return String(window.__painted);})()") == "true";
}

// A launch's own folder: HOME and the XDG folders inside it, a library below it, the offscreen
// platform, and the arguments that open that library.
struct LaunchFolder {
  explicit LaunchFolder(const std::string& prefix)
      : folder(prefix), paths{folder.path() / "Library"} {
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const std::filesystem::path place = folder.path() / variable;
      std::filesystem::create_directories(place);
      ::setenv(variable, place.c_str(), 1);
    }
    useOffscreenPage();
    paths.createDirectories();
    arguments = {"kivonotes-app", "--data-dir", paths.root.string()};
  }
  LaunchFolder(const LaunchFolder&) = delete;
  LaunchFolder& operator=(const LaunchFolder&) = delete;

  BenchFolder folder;
  AppPaths paths;
  std::vector<std::string> arguments;
  // For QApplication, which keeps them.
  int argc = 1;
  char name[16] = "kivo_bench";
  char* argv[2] = {name, nullptr};
};

}  // namespace kivo::bench
