// Copy as rich text of 50 notes (render each through the real export page, join, convert with
// pandoc) beside rendering the same 50 notes alone in the same renderer: the ratio is the cost
// of the conversion. Offscreen, in a child process of its own (Qt WebEngine starts once per
// process).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>
#include <string>
#include <vector>

#include "copyas/rich_text.h"
#include "editorhost/editor_web_view.h"
#include "foundation/app_identity.h"
#include "foundation/clock.h"
#include "paired_samples.h"
#include "qt/qt_main_executor.h"
#include "rendering/note_renderer.h"
#include "synced_file.h"

namespace {

namespace fs = std::filesystem;

const bool copyAsSchemeRegistered = [] {
  kivo::AssetSchemeHandler::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return true;
}();

constexpr int kNotes = 50;

// Notes of a few paragraphs with headings, emphasis, a list and accents.
std::vector<kivo::RenderRequest> notes() {
  std::vector<kivo::RenderRequest> requests;
  for (int n = 0; n < kNotes; ++n) {
    kivo::RenderRequest request;
    request.noteId = "NOTE-" + std::to_string(n);
    request.title = "Note " + std::to_string(n);
    request.mode = kivo::RenderMode::richText;
    std::string text = "# Note " + std::to_string(n) + "\n\n";
    for (int p = 0; p < 6; ++p)
      text += "A paragraph with **bold**, *slanted* and caf\xC3\xA9 words, numbered " +
              std::to_string(p) + ", long enough to wrap on a page.\n\n";
    text += "- one\n- two\n- three\n";
    request.text = text;
    requests.push_back(std::move(request));
  }
  return requests;
}

struct Samples {
  std::vector<double> copy, render;
};

Samples measure(const fs::path& folder, int count) {
  int argc = 1;
  char name[] = "kivo-copy-as-bench";
  char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Chromium's sandbox cannot start as root; only then, and only here, it is left off.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  QApplication application(argc, argv);
  kivo::QtMainExecutor main(&application);
  kivo::NoteRenderer::Options options;
  options.editorResources = kivo::coreResourceBundle().folder / "Editor";
  options.libraryRoot = folder / "Library";
  options.clock = &kivo::SystemClock::shared();
  options.main = &main;
  kivo::NoteRenderer renderer(std::move(options));
  const auto requests = notes();

  Samples samples;
  // The first run loads the page; it is not counted.
  renderer.render(requests.front());
  for (int i = 0; i < count; ++i) {
    samples.render.push_back(kivo::bench::millisecondsOf([&] {
      for (const auto& request : requests) benchmark::DoNotOptimize(renderer.render(request));
    }));
    samples.copy.push_back(kivo::bench::millisecondsOf([&] {
      std::string joined;
      for (const auto& request : requests) {
        if (!joined.empty()) joined += "\n<hr>\n";
        joined += renderer.render(request).html;
      }
      benchmark::DoNotOptimize(kivo::RichText::rtf(joined));
    }));
  }
  return samples;
}

void writeAll(int fd, const std::vector<double>& values) {
  const std::size_t n = values.size();
  if (::write(fd, &n, sizeof n) != sizeof n) _exit(3);
  if (n &&
      ::write(fd, values.data(), n * sizeof(double)) != static_cast<ssize_t>(n * sizeof(double)))
    _exit(3);
}

bool readAll(int fd, std::vector<double>& values) {
  std::size_t n = 0;
  if (::read(fd, &n, sizeof n) != sizeof n) return false;
  values.resize(n);
  std::size_t got = 0;
  while (got < n * sizeof(double)) {
    const ssize_t r =
        ::read(fd, reinterpret_cast<char*>(values.data()) + got, n * sizeof(double) - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void BM_CopyAsRichText(benchmark::State& state) {
  (void)copyAsSchemeRegistered;
  Samples samples;
  for (auto _ : state) {
    kivo::bench::BenchFolder folder("kivo-copy-as-bench");
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return state.SkipWithError("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      Samples measured;
      try {
        measured = measure(folder.path(), kivo::bench::sampleCount());
      } catch (...) {
        _exit(4);
      }
      writeAll(pipeFds[1], measured.copy);
      writeAll(pipeFds[1], measured.render);
      _exit(0);
    }
    ::close(pipeFds[1]);
    const bool ok = readAll(pipeFds[0], samples.copy) && readAll(pipeFds[0], samples.render);
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    if (!ok || samples.copy.empty()) return state.SkipWithError("the renderer did not run");
  }
  kivo::bench::report(state, samples.copy, samples.render, kNotes);
}
BENCHMARK(BM_CopyAsRichText)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
