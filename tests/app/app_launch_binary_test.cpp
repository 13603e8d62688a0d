#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/app_process.h"
#include "app/app_test_support.h"
#include "db/change_notifier.h"
#include "session/note_store_session_store.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Types into note args[1] of the library at args[0]; once the edit is acknowledged (in the
// journal, not yet committed) it reports and waits to be killed.
KIVO_CHILD_ROUTINE(typeThenDieBeforeTheCommit) {
  AppPaths paths{args.at(0)};
  AppDatabase db(paths.databaseURL());
  NoteStore store(db, std::make_shared<ChangeNotifier>("launch-test", paths.root / "notify"),
                  paths);
  ManualClock clock;
  ManualMainExecutor main;
  auto session = NoteSession::open(sessionOptions(
      args.at(1), std::make_shared<NoteStoreSessionStore>(store), paths.journalURL(), clock, main));
  const auto result = session->apply("tx-1", session->revision(), appending(*session, " typed"));
  if (result.kind != ApplyResult::Kind::acked) return 3;
  const char acked = 'a';
  if (::write(reportFd, &acked, 1) != 1) return 4;
  waitForParentToRelease();
  return 5;
}

class AppLaunchBinaryTest : public ::testing::Test {
 protected:
  AppLaunchBinaryTest() { confineToFolder(temp_.path()); }
  TempDir temp_;
};

TEST_F(AppLaunchBinaryTest, TheApplicationCommitsWhatACrashLeftInAJournal) {
  const AppPaths paths{temp_.path() / "library"};
  std::string crashed, untouched;
  std::int64_t revision = 0;
  {
    paths.createDirectories();
    AppDatabase db(paths.databaseURL());
    db.write([&](Connection& c) {
      crashed = "0190dddd-0000-7000-8000-000000000001";
      untouched = "0190dddd-0000-7000-8000-000000000002";
      NoteRows::insertNote(c, crashed, "before", {}, std::nullopt);
      NoteRows::insertNote(c, untouched, "left alone", {}, std::nullopt);
      return 0;
    });
    revision = *scalar<std::int64_t>(db, "SELECT revision FROM note WHERE id = ?", crashed);
  }
  {
    auto child = ChildProcess::start("typeThenDieBeforeTheCommit", {paths.root.string(), crashed});
    char acked = 0;
    ASSERT_TRUE(child.read(&acked, 1));
    child.kill();
    ASSERT_TRUE(WIFSIGNALED(child.wait()));
  }
  const fs::path journal = paths.journalURL() / (crashed + ".jsonl");
  ASSERT_GT(fs::file_size(journal), 0u);
  putBytes(paths.journalURL() / (untouched + ".jsonl"), "");

  AppProcess app({"--data-dir", paths.root.string()});
  ASSERT_TRUE(app.started());
  const fs::path log = paths.logsURL() / "kivonotes-app.log";
  ASSERT_TRUE(logMentions(log, "library opened"));
  EXPECT_EQ(app.terminate(), 0);

  AppDatabase db = AppDatabase::openExisting(paths.databaseURL());
  EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM note WHERE id = ?", crashed), "before typed");
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT revision FROM note WHERE id = ?", crashed),
            revision + 1);
  EXPECT_EQ(fs::file_size(journal), 0u);
  // The empty journal of another note is neither replayed nor a failure.
  EXPECT_EQ(bytesOf(paths.journalURL() / (untouched + ".jsonl")), "");
  EXPECT_EQ(scalar<std::string>(db, "SELECT text FROM note WHERE id = ?", untouched), "left alone");
  EXPECT_EQ(bytesOf(log).find("journal replay"), std::string::npos);
}

// Whether a child of `parent` runs the program whose name starts with `name`, as /proc shows it.
bool runsChildNamed(pid_t parent, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;  // gone already
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, the rest cannot.
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && stat.compare(open + 1, name.size(), name) == 0) return true;
  }
  return false;
}

// Qt WebEngine ends the whole process at its first web view when it runs as root with its
// sandbox on; the application turns the sandbox off then, and says so, and only then.
TEST_F(AppLaunchBinaryTest, TheEditorsStartAsRootWithoutTheSandboxAndOtherwiseKeepIt) {
  const AppPaths paths{temp_.path() / "library"};
  paths.createDirectories();
  const fs::path errors = temp_.path() / "errors.log";
  AppProcess app({"--data-dir", paths.root.string()}, errors, /*sandboxOff=*/false);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(logMentions(paths.logsURL() / "kivonotes-app.log", "library opened"));
  // The main window's editor starts Qt WebEngine's helper processes.
  bool helper = false;
  for (int attempt = 0; attempt < 1500 && !helper && app.running(); ++attempt) {
    helper = runsChildNamed(app.pid(), "QtWebEngineProc");
    if (!helper) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(helper) << "no web view started";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(app.running()) << bytesOf(errors);
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(
      bytesOf(errors).find("running as root: Qt WebEngine's sandbox is off") != std::string::npos,
      root)
      << bytesOf(errors);
  // What the web engine writes at every launch stays out of the terminal: its start-up
  // settings, its notes on the graphics and the sandbox, Chromium's own log.
  for (const char* line : {"Init Parameters", "GL Type", "Sandboxing disabled by user",
                           "No suitable graphics backend", "Cannot create platform OpenGL",
                           "[ERROR:", "[WARNING:"})
    EXPECT_EQ(bytesOf(errors).find(line), std::string::npos) << line << " in " << bytesOf(errors);
  EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace kivo::test
