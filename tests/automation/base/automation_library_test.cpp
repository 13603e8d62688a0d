#include "automation/base/automation_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <set>
#include <string>

#include "automation/base/automation_error.h"
#include "db/database_pool.h"
#include "store/note_store.h"
#include "test_support/db_test_support.h"
#include "test_support/error_of.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

const Timestamp kDate{std::chrono::seconds(1'765'000'000)};

class AutomationLibraryTest : public ::testing::Test {
 protected:
  AutomationLibraryTest() {
    // Change notifications of opened libraries go to this test's own folder.
    ::setenv("XDG_RUNTIME_DIR", (temp_.path() / "runtime").c_str(), 1);
    environment_ = {{"KIVONOTES_TEST_RUN", "1"},
                    {"HOME", (temp_.path() / "home").string()},
                    {"XDG_DATA_HOME", (temp_.path() / "data").string()}};
    std::filesystem::create_directories(library_);
  }

  void createLibrary() {
    AppPaths{library_}.createDirectories();
    AppDatabase created(AppPaths{library_}.databaseURL());
  }
  AutomationLibrary open() { return AutomationLibrary::open(library_, environment_, production_); }

  static std::set<std::string> listing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      names.insert(entry.path().string());
    return names;
  }

  test::TempDir temp_;
  std::filesystem::path library_ = temp_.path() / "Library";
  AppPaths production_{temp_.path() / "data" / "Kivo Notes"};
  Environment environment_;
};

TEST_F(AutomationLibraryTest, AFolderWithoutADatabaseIsRefusedAndLeftUntouched) {
  std::filesystem::create_directories(library_ / "Attachments");
  const auto before = listing(temp_.path());
  const auto error = test::errorOf<AutomationError>([&] { open(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AutomationError(ErrorCode::libraryUnavailable,
                                    "No Kivo Notes library found at " +
                                        AppPaths{library_}.databaseURL().string() + "."));
  EXPECT_EQ(error->exitStatus(), 1);
  EXPECT_EQ(listing(temp_.path()), before);
}

TEST_F(AutomationLibraryTest, ResolvingFollowsTheLaunchRules) {
  EXPECT_EQ(AutomationLibrary::resolvePaths(library_, environment_, production_).root, library_);
  // The data folder variable stands in for the option.
  Environment withVariable = environment_;
  withVariable["KIVONOTES_DATA_DIR"] = library_.string();
  EXPECT_EQ(AutomationLibrary::resolvePaths(std::nullopt, withVariable, production_).root,
            library_);
  const auto relative = test::errorOf<AutomationError>(
      [&] { AutomationLibrary::resolvePaths("relative/dir", environment_, production_); });
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->code(), ErrorCode::libraryUnavailable);
  EXPECT_EQ(relative->message(),
            DataDirectoryError(DataDirectoryError::Kind::notAbsolute, "relative/dir").what());
}

TEST_F(AutomationLibraryTest, PendingOrUnknownMigrationsRefuseTheOpenWithoutChangingTheSchema) {
  const auto file = AppPaths{library_}.databaseURL();
  struct Case {
    const char* change;
    const char* message;
  };
  const Case cases[] = {
      {"DELETE FROM kivo_migration WHERE rowid = (SELECT max(rowid) FROM kivo_migration)",
       "The library needs to be updated. Open Kivo Notes once, then try again."},
      {"INSERT INTO kivo_migration (identifier) VALUES ('9999-from-a-newer-build')",
       "The library was written by a newer version of Kivo Notes. Update Kivo Notes and try "
       "again."},
  };
  for (const Case& c : cases) {
    createLibrary();
    auto pool = DatabasePool::openFile(file, false);
    pool->write([&](Connection& connection) { connection.execute(c.change); });
    const auto migrations = [&] {
      return pool->read([](Connection& connection) {
        return connection.selectOne<std::int64_t>("SELECT count(*) FROM kivo_migration");
      });
    };
    const auto before = migrations();
    const auto error = test::errorOf<AutomationError>([&] { open(); });
    ASSERT_TRUE(error) << c.change;
    EXPECT_EQ(*error, AutomationError(ErrorCode::libraryUnavailable, c.message));
    EXPECT_EQ(migrations(), before);
    pool.reset();
    std::filesystem::remove_all(library_);
  }
}

TEST_F(AutomationLibraryTest, AnUpgradeByANewerBuildStopsEveryLaterWrite) {
  createLibrary();
  AutomationLibrary library = open();
  const Note note = library.store.createNote("# Kept\n\nbody", kDate);
  EXPECT_NO_THROW(library.ensureCurrentSchema());

  // A newer build migrates the file through a connection of its own.
  auto other = DatabasePool::openFile(library.paths.databaseURL(), false);
  other->write([](Connection& connection) {
    connection.execute(
        "INSERT INTO kivo_migration (identifier) VALUES ('9999-from-a-newer-build')");
  });

  const auto row = [&] {
    return library.database.read([&](Connection& connection) {
      auto statement = connection.prepare("SELECT revision, text FROM note WHERE id=?");
      statement.bind(1, note.id);
      EXPECT_TRUE(statement.step());
      return std::make_pair(statement.column<std::int64_t>(0), statement.column<std::string>(1));
    });
  };
  const auto before = row();
  const auto write = test::errorOf<AutomationError>(
      [&] { library.store.commitText(note.id, "# Changed", note.revision, kDate, false); });
  ASSERT_TRUE(write);
  EXPECT_EQ(*write, AutomationError::libraryUpgraded());
  EXPECT_EQ(write->message(),
            "The library was upgraded by a newer Kivo Notes; restart the MCP server");
  EXPECT_EQ(row(), before);
  EXPECT_EQ(test::errorOf<AutomationError>([&] { library.ensureCurrentSchema(); }),
            AutomationError::libraryUpgraded());
}

TEST_F(AutomationLibraryTest, AnotherProcessHoldingTheWriteLockIsReportedAsBusy) {
  createLibrary();
  const auto file = AppPaths{library_}.databaseURL();
  test::WriteLockHolder other(file);
  // The library's own timeout is 5 s; a short one gives the same error sooner.
  auto pool = DatabasePool::openFile(file, false, {.busyTimeout = std::chrono::milliseconds(20)});
  try {
    pool->write([](Connection& c) { c.execute("INSERT INTO setting VALUES ('k', '1')"); });
    ADD_FAILURE() << "wrote while another process held the lock";
  } catch (...) {
    const AutomationError busy(ErrorCode::busy, "The library is busy. Try again in a moment.");
    EXPECT_EQ(AutomationError::fromOpenError(std::current_exception()), busy);
    EXPECT_EQ(AutomationError::fromWriteError(std::current_exception()), busy);
  }
}

TEST_F(AutomationLibraryTest, AVersionTextForTheTools) {
  EXPECT_EQ(AutomationVersion::display, "1.0.0 (2)");
  EXPECT_EQ(
      std::string(AutomationVersion::version) + " (" + std::string(AutomationVersion::build) + ")",
      AutomationVersion::display);
}

}  // namespace
}  // namespace kivo
