// A later launch given a file, while the application runs: the running one imports it.
#include <gtest/gtest.h>

#include <fstream>

#include "app/app_process.h"
#include "app/app_test_support.h"
#include "db/app_database.h"

namespace kivo::test {
namespace {
namespace fs = std::filesystem;

TEST(OpenFilesLaunchTest, ASecondLaunchWithAFileImportsItIntoTheRunningApplication) {
  TempDir temp;
  confineToFolder(temp.path());
  const AppPaths paths{temp.path() / "library"};
  paths.createDirectories();
  const fs::path note = temp.path() / "note.md";
  std::ofstream(note) << "Opened from the file manager\n";

  AppProcess app({"--data-dir", paths.root.string()});
  ASSERT_TRUE(app.started());
  const fs::path log = paths.logsURL() / "kivonotes-app.log";
  ASSERT_TRUE(logMentions(log, "launch finished"));

  const auto imported = [&] {
    AppDatabase db = AppDatabase::openExisting(paths.databaseURL());
    return scalar<std::int64_t>(db, "SELECT count(*) FROM note WHERE text LIKE ?",
                                "%Opened from the file manager%")
        .value_or(0);
  };
  // The same file twice at once: the running application takes it once. (Two launches would
  // be seconds apart under the sanitizers, beyond the duplicate window.)
  AppProcess second({"--data-dir", paths.root.string(), note.string(), note.string()});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 0);
  for (int attempt = 0; attempt < 1500 && imported() == 0; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(imported(), 1);
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_EQ(imported(), 1);
}

}  // namespace
}  // namespace kivo::test
