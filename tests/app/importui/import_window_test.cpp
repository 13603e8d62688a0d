/*
 * Drives the import model of a main window through whole runs and checks when it refuses, finishes
 * or drops them. Tests write small Markdown files, hand them to the model, start the run and then
 * pump the main executor until the phase stops running. Notes are counted in the database, so
 * results are checked apart from the model's own summary.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/notewindows/fixture.h"
#include "importui/import_model.h"
#include "mainwindow/main_window_state.h"
#include "store/settings.h"

namespace kivo::test {
namespace {
namespace fs = std::filesystem;

class ImportWindowTest : public NoteWindowsTest {
 protected:
  // Names run from a.md upwards by one letter, so count should stay within 26. A second call
  // writes the same paths again: files(2) after files(3) yields a.md and b.md once more.
  std::vector<fs::path> files(int count) {
    const fs::path folder = temp_.path() / "picked";
    fs::create_directories(folder);
    std::vector<fs::path> urls;
    for (int i = 0; i < count; ++i) {
      urls.push_back(folder / (std::string(1, static_cast<char>('a' + i)) + ".md"));
      std::ofstream(urls.back()) << "# Picked " << i << "\n";
    }
    return urls;
  }
  // Pumps in short sleeps so that other threads can post their results; the 20 seconds turn a hung
  // run into a failure. A failed ASSERT here leaves this helper alone, and the calling test goes
  // on.
  void pumpUntilIdleRun(ImportModel& importer) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (importer.phase().isRunning() && std::chrono::steady_clock::now() < limit) {
      main_.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(importer.phase().isRunning());
  }
};

TEST_F(ImportWindowTest, ImportsWaitForLibraryWideOperationsAndTheLock) {
  const auto window = app().makeMainWindowState();
  ImportModel& importer = *window->importer();
  const auto urls = files(3);

  // Another window's restore holds the gate.
  app().environment().operations().begin();
  importer.presentFiles(urls, FileImportMode::files);
  importer.pullFromBear(false);
  EXPECT_FALSE(importer.sheet());
  EXPECT_EQ(importer.phase(), ImportPhase::idle());
  app().environment().operations().end();

  importer.presentFiles(urls, FileImportMode::files);
  ASSERT_TRUE(importer.sheet());
  importer.startFileImport();
  pumpUntilIdleRun(importer);
  ASSERT_EQ(importer.phase().kind, ImportPhase::Kind::finished);
  EXPECT_EQ(importer.phase().summary->headline, "3 created.");
  EXPECT_EQ(count("SELECT count(*) FROM note"), 3);

  // The application locks while a run goes on: the sheet goes at once, the notes stay.
  lockApp();
  unlockApp();
  importer.presentFiles(files(2), FileImportMode::files);
  importer.startFileImport();
  ASSERT_TRUE(importer.phase().isRunning());
  lock().lockNow();
  // Checked before anything is pumped, so the sheet must go within lockNow itself.
  EXPECT_FALSE(importer.sheet());
  unlockApp();
  pumpUntilIdleRun(importer);
  EXPECT_EQ(importer.phase(), ImportPhase::idle());
  EXPECT_FALSE(importer.kind());
  // The lock cancelled the run; what it imported before stays.
  const std::int64_t notes = count("SELECT count(*) FROM note");
  EXPECT_GE(notes, 3);
  // Three notes from the first run plus at most two from the cancelled one.
  EXPECT_LE(notes, 5);
}

TEST_F(ImportWindowTest, OnlyTheFirstMainWindowPullsFromBearAtLaunch) {
  app().settings().set(SettingKeys::pullFromBearAtLaunch, true);
  // Nothing exists at this path, so the pull fails the same way on every machine.
  app().settings().set(SettingKeys::bearCLIPath, (temp_.path() / "no-bearcli").string());
  ASSERT_TRUE(app().pullsFromBearAtLaunch());

  const auto first = app().makeMainWindowState();
  EXPECT_EQ(first->importer()->kind(), ImportKind::bearPull);
  pumpUntilIdleRun(*first->importer());
  // A quiet pull still tells of its failure.
  ASSERT_TRUE(first->importer()->pullAlert());
  EXPECT_EQ(first->importer()->pullAlert()->title, "Pull from Bear failed");
  EXPECT_EQ(first->importer()->pullAlert()->headline, "bearcli is not installed or not executable");

  // The first window is still alive and the setting still on.
  const auto second = app().makeMainWindowState();
  EXPECT_FALSE(second->importer()->kind());
}

}  // namespace
}  // namespace kivo::test
