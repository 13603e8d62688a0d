/*
 * Runs the real application as a separate process on a temporary library and judges it by its log,
 * its exit code and the files and rows it leaves behind. Settings reach it through the command
 * line and the environment variables it inherits, so the fixture prepares those before a launch.
 * The database is opened here only after the application has quit.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_process.h"
#include "app/app_test_support.h"
#include "app/unwritable_folder.h"
#include "captureinbox/capture_inbox.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kItem = "0190a1b2-c3d4-7e5f-8a9b-000000000201";

// Only names ending exactly in .sqlite count, so a companion such as x.sqlite-wal is left out. The
// iterator throws if the Backups folder does not exist.
std::vector<std::string> snapshotNames(const fs::path& library) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(library / "Backups"))
    if (entry.path().extension() == ".sqlite") names.push_back(entry.path().filename().string());
  return names;
}

class AppBackgroundWorkBinaryTest : public ::testing::Test {
 protected:
  AppBackgroundWorkBinaryTest() {
    confineToFolder(temp_.path());
    // A library given with --data-dir uses the share container only when asked to.
    ::setenv("KIVONOTES_SHARE_CONTAINER", "1", 1);
  }
  ~AppBackgroundWorkBinaryTest() override { ::unsetenv("KIVONOTES_SHARE_CONTAINER"); }

  // Launches the application on the library, waits until launching finished (and `also`, when
  // given, is in the log), then quits it.
  void launchOnce(const fs::path& library, const std::string& also = {}) {
    AppProcess app({"--data-dir", library.string()});
    ASSERT_TRUE(app.started());
    const fs::path log = library / "Logs" / "kivonotes-app.log";
    ASSERT_TRUE(logMentions(log, "launch finished"));
    // Waiting for the line before quitting matters, because quitting early could end the
    // background work before it has logged its result.
    if (!also.empty()) {
      EXPECT_TRUE(logMentions(log, also)) << bytesOf(log);
    }
    EXPECT_EQ(app.terminate(), 0);
  }

  TempDir temp_;
};

TEST_F(AppBackgroundWorkBinaryTest, ALaunchCopiesTheDatabaseOnceADayAndAppliesWaitingCaptures) {
  CaptureRequest request;
  request.itemId = kItem;
  request.text = "Shared from another program";
  // Queued before the launch, in the container the child process will find through the same
  // environment.
  CaptureInbox::inContainer(CaptureInbox::containerURL()).enqueue(request, {});

  const fs::path library = temp_.path() / "library";
  fs::create_directory(library);
  launchOnce(library, "daily snapshot saved: ");
  const std::vector<std::string> copies = snapshotNames(library);
  ASSERT_EQ(copies.size(), 1u);
  const std::string log = bytesOf(library / "Logs" / "kivonotes-app.log");
  EXPECT_NE(log.find("daily snapshot saved: " + copies[0]), std::string::npos);
  {
    // The inner block closes this connection before the application is launched on the library
    // again.
    AppDatabase db = AppDatabase::openExisting(library / "Morvelin.sqlite");
    EXPECT_EQ(textColumn(db, "SELECT filename FROM backup_catalog"), copies);
    EXPECT_EQ(
        textColumn(db, "SELECT text FROM note WHERE text = 'Shared from another program'").size(),
        1u);
    EXPECT_EQ(textColumn(db, "SELECT itemId FROM capture_receipt"),
              std::vector<std::string>{kItem});
  }
  // Once applied, the capture's file must be gone from the inbox; the receipt row is what remains
  // of it.
  EXPECT_FALSE(fs::exists(CaptureInbox::inContainer(CaptureInbox::containerURL()).directory /
                          (std::string(kItem) + ".capture")));

  // Within the day a second launch writes no copy; the copy, once started, ends before exit.
  launchOnce(library);
  EXPECT_EQ(snapshotNames(library), copies);
}

TEST_F(AppBackgroundWorkBinaryTest, ACopyThatCannotBeWrittenIsLogged) {
  const AppPaths paths{temp_.path() / "unwritable"};
  // The Backups folder has to exist before it can be made unwritable. The guard is a local, so it
  // is destroyed before the fixture's temporary folder is.
  paths.createDirectories();
  UnwritableFolder backups(paths.backupsURL());
  if (!backups.held()) GTEST_SKIP() << "this file system cannot make a folder unwritable";
  launchOnce(paths.root, "daily snapshot failed: ");
  EXPECT_TRUE(snapshotNames(paths.root).empty());
  // The line carries the error's sentence, which names the folder it could not write.
  const std::string log = bytesOf(paths.root / "Logs" / "kivonotes-app.log");
  const std::size_t line = log.find("daily snapshot failed: ");
  ASSERT_NE(line, std::string::npos);
  // Cuts the log from the message to the next line break, so a folder name elsewhere in the log
  // cannot satisfy the check.
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(paths.backupsURL().string()),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kivo::test
