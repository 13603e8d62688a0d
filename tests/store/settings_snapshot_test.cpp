/*
 * Checks how stored settings become one snapshot value and how an observer hears of changes to it.
 * Each test gets a database in a temporary directory; values go in as raw stored text or through
 * the typed setters, and come back through snapshot() or an observe() callback. The observation
 * tests hand in an executor that the test drives itself, so a posted delivery runs only when the
 * test calls runAfter, and that call must come before the results are checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "db/app_database.h"
#include "db/database_error.h"
#include "foundation/log.h"
#include "store/settings.h"
#include "test_support/settings_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/waiting_executor.h"

using namespace kivo;
using test::WaitingExecutor;

namespace {

class SettingsSnapshotTest : public ::testing::Test {
 protected:
  // Declaration order matters: db_ takes its path from dir_ and settings_ is built on db_, and
  // they are destroyed in the reverse order.
  test::TempDir dir_;
  AppDatabase db_{dir_.path() / "Morvelin.sqlite"};
  Settings settings_{db_};

  void store(const std::string& key, const std::string& value) {
    test::storeSetting(db_, key, value);
  }
};

// Equality with a fresh Snapshot would still hold if a default changed, so the values are spelled
// out as well.
TEST_F(SettingsSnapshotTest, AnEmptyTableGivesEveryDefault) {
  auto snapshot = settings_.snapshot();
  EXPECT_EQ(snapshot, Settings::Snapshot{});
  EXPECT_TRUE(snapshot.hideMarkdown);
  EXPECT_EQ(snapshot.tagPosition, TagPosition::bottom);
  EXPECT_EQ(snapshot.noteSort, NoteSort::modifiedDescending);
  EXPECT_TRUE(snapshot.showNoteCounts);
  EXPECT_EQ(snapshot.bearCLIPath, "");
  EXPECT_FALSE(snapshot.pullFromBearAtLaunch);
  EXPECT_TRUE(snapshot.autocomplete);
  EXPECT_FALSE(snapshot.autoSortTodos);
  EXPECT_TRUE(snapshot.showHeadingLevels);
  EXPECT_EQ(snapshot.startNoteTemplate, "");
  EXPECT_FALSE(snapshot.typewriterMode);
  EXPECT_TRUE(snapshot.keepTagsOnExport);
  EXPECT_EQ(snapshot.appearanceMode, AppearanceMode::system);
  EXPECT_EQ(snapshot.lightTheme, "morvelin-red");
  EXPECT_EQ(snapshot.darkTheme, "morvelin-dark");
  EXPECT_EQ(snapshot.typography, TypographySettings::defaultValue());
  EXPECT_EQ(snapshot.editorZoom, 1.0);
}

TEST_F(SettingsSnapshotTest, OneUndecodableKeyFallsBackAloneAndOtherKeysStayOut) {
  // A JSON string where a boolean belongs: the field must come back as its default, true.
  store("hideMarkdown", R"("no")");
  store("darkTheme", R"("midnight")");
  store("pullFromBearAtLaunch", "true");
  // Only one member of the object is given; the comparison at the end shows that the rest of the
  // typography keeps its defaults.
  store("typography", R"({"fontSize": 20})");
  store("appLockEnabled", "true");
  ScopedLogCapture log;
  auto snapshot = settings_.snapshot();
  EXPECT_TRUE(snapshot.hideMarkdown);
  EXPECT_EQ(snapshot.darkTheme, "midnight");
  EXPECT_TRUE(snapshot.pullFromBearAtLaunch);
  EXPECT_EQ(snapshot.typography.fontSize, 20);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.count(LogLevel::error, "setting hideMarkdown undecodable"), 1u);

  auto expected = Settings::Snapshot{};
  expected.darkTheme = "midnight";
  expected.pullFromBearAtLaunch = true;
  expected.typography.fontSize = 20;
  EXPECT_EQ(snapshot, expected);
}

TEST_F(SettingsSnapshotTest, ObservationDeliversOnlyChangedSnapshotsInCommitOrder) {
  WaitingExecutor main;
  std::vector<Settings::Snapshot> seen;
  auto token = settings_.observe(main, [&](const Settings::Snapshot& s) { seen.push_back(s); });
  ASSERT_EQ(seen.size(), 1u);  // before observe returned
  EXPECT_EQ(seen[0], Settings::Snapshot{});

  settings_.set(SettingKeys::automationToken, std::string("token"));
  settings_.setAppLockDelay(60);
  settings_.setEditorZoom(1.25);
  // The count is a running total of posts, not the number still queued.
  ASSERT_TRUE(main.runAfter(1));
  ASSERT_EQ(seen.size(), 2u);
  auto zoomed = Settings::Snapshot{};
  zoomed.editorZoom = 1.25;
  EXPECT_EQ(seen[1], zoomed);

  // Refetched, not delivered: the same value, a key outside the snapshot, another table.
  settings_.setEditorZoom(1.25);
  settings_.set(SettingKeys::automationToken, std::string("other"));
  db_.write([](Connection& c) {
    c.execute("INSERT INTO note (id, createdAt, modifiedAt) VALUES ('n', 'x', 'x')");
  });
  // Ten quick writes with nobody taking values meanwhile, then a fence.
  for (int i = 1; i <= 10; ++i) settings_.setEditorZoom(1.0 + i / 10.0);
  // As the last write, a snapshot carrying this theme also carries the final zoom, 1.0 + 10 / 10.0
  // = 2.0, however many of the ten steps were delivered separately.
  settings_.setLightTheme("fence");
  std::vector<double> zooms;
  // Run what is already queued before waiting for more: the fence may be posted already.
  for (;;) {
    int posted = main.posted();
    main.runAfter(posted);
    if (seen.back().lightTheme == "fence") break;
    ASSERT_TRUE(main.runAfter(posted + 1));
    if (seen.back().lightTheme == "fence") break;
  }
  // Starts after the 1.25 snapshot: the quick writes begin again at 1.1, so including it could
  // break the ascending order checked below. Equal neighbours pass, since the fence changes only
  // the theme.
  for (std::size_t i = 2; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], seen[i - 1]);
    zooms.push_back(seen[i].editorZoom);
  }
  EXPECT_TRUE(std::is_sorted(zooms.begin(), zooms.end()));
  EXPECT_EQ(seen.back().editorZoom, 2.0);
  EXPECT_EQ(seen.back(), settings_.snapshot());

  token.cancel();
  settings_.setEditorZoom(3.0);
  db_.pool()->refreshObservations();
  // Runs what is queued without waiting for a post, as none need come after the cancel.
  main.runAfter(0);
  EXPECT_EQ(seen.back().editorZoom, 2.0);
}

TEST_F(SettingsSnapshotTest, ObservationEndsAtItsFirstError) {
  WaitingExecutor main;
  std::vector<Settings::Snapshot> seen;
  int errors = 0;
  auto token = settings_.observe(
      main, [&](const Settings::Snapshot& s) { seen.push_back(s); },
      [&](std::exception_ptr error) {
        ++errors;
        EXPECT_THROW(std::rethrow_exception(error), DatabaseError);
      });
  db_.write([](Connection& c) { c.execute("DROP TABLE setting"); });
  db_.pool()->refreshObservations();
  ASSERT_TRUE(main.runAfter(1));
  EXPECT_EQ(errors, 1);

  // With the table back a refetch can succeed, so the silence checked below comes from the ended
  // stream and not from a second failure.
  db_.write([](Connection& c) {
    c.execute("CREATE TABLE setting (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  });
  settings_.setEditorZoom(1.5);  // refetched and handed over, but the stream has ended
  // Waiting for the second post makes sure the new value was handed over before its absence is
  // checked.
  ASSERT_TRUE(main.runAfter(2));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(errors, 1);
}

}  // namespace
