#include <benchmark/benchmark.h>

#include <optional>

#include "db/app_database.h"
#include "environment/appearance_controller.h"
#include "foundation/main_executor.h"
#include "store/settings.h"
#include "synced_file.h"

using namespace kivo;

namespace {

// A library whose settings choose a dark mode and both themes, made once per run.
struct AppearanceLibrary {
  static AppearanceLibrary& shared() {
    static AppearanceLibrary library;
    return library;
  }
  AppearanceLibrary() {
    settings.emplace(AppDatabase(folder.path() / "Morvelin.sqlite"));
    settings->setAppearanceMode(AppearanceMode::dark);
    settings->setDarkTheme("morvelin-dark");
  }
  bench::BenchFolder folder{"kivo-appearance-bench"};
  std::optional<Settings> settings;
};

// The reference: reading every setting at once, as each settings change delivers it.
void BM_AppearanceBaselineSnapshotRead(benchmark::State& state) {
  const Settings& settings = *AppearanceLibrary::shared().settings;
  for (auto _ : state) benchmark::DoNotOptimize(settings.snapshot());
}
BENCHMARK(BM_AppearanceBaselineSnapshotRead);

// One resolution after the dark theme changed: snapshot in, resolved look and editor look out,
// no font change (the families are never read).
void BM_AppearanceApplySettingsAfterThemeChange(benchmark::State& state) {
  AppearanceLibrary& library = AppearanceLibrary::shared();
  ManualMainExecutor main;
  AppearanceController controller(*library.settings, main,
                                  std::make_shared<StaticSystemAppearance>(), {}, {});
  Settings::Snapshot a = library.settings->snapshot();
  Settings::Snapshot b = a;
  b.darkTheme = "oled-black";
  bool flip = false;
  for (auto _ : state) {
    controller.applySettings((flip = !flip) ? b : a);
    benchmark::DoNotOptimize(controller.editorLook());
  }
  main.runUntilIdle();
}
BENCHMARK(BM_AppearanceApplySettingsAfterThemeChange);

}  // namespace
