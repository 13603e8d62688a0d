#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/app_database.h"
#include "synced_file.h"
#include "store/settings.h"

using namespace kivo;

namespace {

// A library file whose settings table holds every snapshot key, made once per run.
class SettingsLibrary {
 public:
  static SettingsLibrary& shared() {
    static SettingsLibrary library;
    return library;
  }
  const Settings& settings() const { return *settings_; }

 private:
  SettingsLibrary() {
    settings_.emplace(AppDatabase(folder_.path() / "Morvelin.sqlite"));
    settings_->setHideMarkdown(false);
    settings_->setTagPosition(TagPosition::top);
    settings_->setNoteSort(NoteSort::titleAscending);
    settings_->setAppearanceMode(AppearanceMode::dark);
    settings_->setLightTheme("morvelin-blue");
    TypographySettings typography;
    typography.fontText = "Inter";
    typography.fontSize = 17;
    settings_->setTypography(typography);
    settings_->setEditorZoom(1.25);
  }
  bench::BenchFolder folder_{"kivo-settings-bench"};
  std::optional<Settings> settings_;
};

// What the settings window and the editor host pay to learn every setting at once.
void BM_SettingsSnapshot(benchmark::State& state) {
  const auto& settings = SettingsLibrary::shared().settings();
  for (auto _ : state) benchmark::DoNotOptimize(settings.snapshot());
}
BENCHMARK(BM_SettingsSnapshot);

// The same seventeen values through the single-key reads, one read transaction each.
void BM_SettingsSeventeenGetters(benchmark::State& state) {
  const auto& settings = SettingsLibrary::shared().settings();
  for (auto _ : state) {
    Settings::Snapshot s;
    s.hideMarkdown = settings.hideMarkdown();
    s.tagPosition = settings.tagPosition();
    s.noteSort = settings.noteSort();
    s.showNoteCounts = settings.showNoteCounts();
    s.bearCLIPath = settings.valueOrDefault(SettingKeys::bearCLIPath);
    s.pullFromBearAtLaunch = settings.valueOrDefault(SettingKeys::pullFromBearAtLaunch);
    s.autocomplete = settings.autocomplete();
    s.autoSortTodos = settings.autoSortTodos();
    s.showHeadingLevels = settings.showHeadingLevels();
    s.startNoteTemplate = settings.valueOrDefault(SettingKeys::startNoteTemplate);
    s.typewriterMode = settings.typewriterMode();
    s.keepTagsOnExport = settings.keepTagsOnExport();
    s.appearanceMode = settings.appearanceMode();
    s.lightTheme = settings.lightTheme();
    s.darkTheme = settings.darkTheme();
    s.typography = settings.typography();
    s.editorZoom = settings.editorZoom();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SettingsSeventeenGetters);

// One setter: one write transaction with its commit.
void BM_SettingsSetEditorZoom(benchmark::State& state) {
  const auto& settings = SettingsLibrary::shared().settings();
  double zoom = 1.0;
  for (auto _ : state) {
    zoom = zoom >= 3.0 ? 1.0 : zoom + 0.05;
    settings.set(SettingKeys::editorZoom, zoom);
  }
}
BENCHMARK(BM_SettingsSetEditorZoom);

}  // namespace
