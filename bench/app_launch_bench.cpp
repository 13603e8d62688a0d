// Launching the application on the shared 100,000-note library until launching has finished
// (delegate, environment, model, window, background services), against a bare QApplication
// showing one empty window: what the application adds to the toolkit's own start. Off screen.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const AppPaths paths{folder.path() / "Library"};
  paths.createDirectories();
  std::filesystem::copy_file(bench::LargeLibrary::shared().file(), paths.databaseURL());
  const std::vector<std::string> arguments = {"kivonotes-app", "--data-dir",
                                              paths.root.string()};
  int argc = 1;
  char name[] = "kivo_bench";
  char* argv[] = {name, nullptr};

  // Each sample starts the toolkit anew; the window's first events are handled in both.
  auto launch = [&] {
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
    if (delegate->app() == nullptr) {
      const std::string why = delegate->startupError().value_or("");
      state.SkipWithError(("the library did not open: " + why).c_str());
    }
    delegate.reset();
    application.reset();
    return ms;
  };
  auto bare = [&] {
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
    return ms;
  };
  launch();  // the copy is migrated once, outside the samples
  std::vector<double> launches, windows;
  for (auto _ : state) {
    for (int i = 0, n = bench::sampleCount(); i < n; ++i) {
      launches.push_back(launch());
      windows.push_back(bare());
    }
  }
  bench::report(state, launches, windows, bench::LargeLibrary::kNotes);
}
BENCHMARK(BM_LaunchApplicationOnLargeLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo
