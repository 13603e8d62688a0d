// Launching the application on the shared 100,000-note library until launching has finished
// (delegate, environment, model, window, background services), against a bare QApplication
// showing one empty window: what the application adds to the toolkit's own start. Off screen.
// Qt WebEngine starts once per process, so each sample runs in a child process of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QWidget>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app_process.h"
#include "foundation/app_paths.h"
#include "large_library.h"
#include "paired_samples.h"
#include "shell/app_delegate.h"
#include "synced_file.h"

namespace kivo {
namespace {

void BM_LaunchApplicationOnLargeLibrary(benchmark::State& state) {
  bench::BenchFolder folder("kivo-bench-launch");
  // The preferences, share container and caches of these launches stay in the folder.
  for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const std::filesystem::path place = folder.path() / variable;
    std::filesystem::create_directories(place);
    ::setenv(variable, place.c_str(), 1);
  }
  bench::useOffscreenPage();
  const AppPaths paths{folder.path() / "Library"};
  paths.createDirectories();
  std::filesystem::copy_file(bench::LargeLibrary::shared().file(), paths.databaseURL());
  const std::vector<std::string> arguments = {"kivonotes-app", "--data-dir",
                                              paths.root.string()};
  int argc = 1;
  char name[] = "kivo_bench";
  char* argv[] = {name, nullptr};

  // Each sample starts the toolkit anew; the window's first events are handled in both.
  auto launch = [&]() -> std::vector<double> {
    std::unique_ptr<QApplication> application;
    std::unique_ptr<AppDelegate> delegate;
    const double ms = bench::millisecondsOf([&] {
      application = std::make_unique<QApplication>(argc, argv);
      delegate = std::make_unique<AppDelegate>(arguments);
      // A library that did not open would stop the launch at its modal error.
      if (delegate->app() == nullptr) return;
      delegate->openScenes();
      delegate->applicationDidFinishLaunching();
      QApplication::processEvents();
    });
    // A library that did not open gives no figure, and says why.
    if (delegate->app() == nullptr) {
      std::cerr << "the library did not open: " << delegate->startupError().value_or("") << "\n";
      return {};
    }
    delegate.reset();
    application.reset();
    return {ms};
  };
  auto bare = [&]() -> std::vector<double> {
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QWidget> window;
    const double ms = bench::millisecondsOf([&] {
      application = std::make_unique<QApplication>(argc, argv);
      window = std::make_unique<QWidget>();
      window->resize(1100, 700);
      window->show();
      QApplication::processEvents();
    });
    window.reset();
    application.reset();
    return {ms};
  };
  // The copy is migrated once, outside the samples.
  if (!bench::inChild(launch)) {
    state.SkipWithError("the library did not open");
    return;
  }
  std::vector<double> launches, windows;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      const auto one = bench::inChild(launch);
      const auto other = bench::inChild(bare);
      if (!one || !other) {
        state.SkipWithError("a launch failed");
        return;
      }
      launches.push_back(one->front());
      windows.push_back(other->front());
    }
  }
  bench::report(state, launches, windows, bench::LargeLibrary::kNotes);
}
BENCHMARK(BM_LaunchApplicationOnLargeLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
