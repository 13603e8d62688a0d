#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_process.h"
#include "app/app_test_support.h"
#include "db/library_schema.h"
#include "foundation/app_paths.h"
#include "store/note_rows.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

class AppBinaryTest : public ::testing::Test {
 protected:
  AppBinaryTest() { confineToFolder(temp_.path()); }
  TempDir temp_;
};

TEST_F(AppBinaryTest, ComposesAnEmptyFolderAndQuitsOnSIGTERM) {
  const fs::path library = temp_.path() / "library";
  fs::create_directory(library);
  AppProcess app({"--data-dir", library.string()});
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.terminate(), 0);

  for (const char* folder : {"Attachments", "Journal", "Backups", "Logs", "Recordings"}) {
    EXPECT_TRUE(fs::is_directory(library / folder)) << folder;
  }
  AppDatabase db = AppDatabase::openExisting(library / "Morvelin.sqlite");
  EXPECT_EQ(textColumn(db, "SELECT identifier FROM kivo_migration ORDER BY rowid DESC LIMIT 1"),
            std::vector<std::string>{libraryMigrator().identifiers().back()});
  EXPECT_NE(bytesOf(library / "Logs" / "kivonotes-app.log").find("library opened"),
            std::string::npos);
}

TEST_F(AppBinaryTest, AnUnreadableLibraryIsReportedAndLeftAlone) {
  const fs::path library = temp_.path() / "library";
  fs::create_directory(library);
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  putBytes(library / "Morvelin.sqlite", garbage);

  AppProcess app({"--data-dir", library.string()});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(logMentions(library / "Logs" / "kivonotes-app.log", "could not open the library: "));
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_EQ(bytesOf(library / "Morvelin.sqlite"), garbage);
}

// What a bench times from outside: a test run that asks hears once, on standard error, when the
// note list first shows a note's row.
TEST_F(AppBinaryTest, ATestRunThatAsksHearsOnceWhenTheListFirstPaintsRows) {
  const fs::path library = temp_.path() / "library";
  fs::create_directory(library);
  {
    AppDatabase db(AppPaths{library}.databaseURL());
    db.write([](Connection& c) {
      for (const char* text : {"# First\n", "# Second\n"})
        NoteRows::insertNote(c, std::nullopt, text, Timestamp(std::chrono::hours(500'000)));
    });
  }
  const std::string line = "note list painted its first rows\n";
  const fs::path errors = temp_.path() / "errors.txt";
  ::setenv("KIVONOTES_TEST_REPORT_FIRST_ROWS", "1", 1);
  AppProcess app({"--data-dir", library.string()}, errors);
  ::unsetenv("KIVONOTES_TEST_REPORT_FIRST_ROWS");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(logMentions(errors, line));
  EXPECT_EQ(app.terminate(), 0);
  const std::string written = bytesOf(errors);
  EXPECT_EQ(written.find(line), written.rfind(line)) << written;
}

}  // namespace
}  // namespace kivo::test
