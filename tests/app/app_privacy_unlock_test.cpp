/*
 * Checks across two processes that unlocking with the notes password recovers edits a killed
 * program left in a locked note's sealed journal. The test builds a library with one locked note,
 * a child types into it and is killed, and an AppDelegate is then launched on the same folder.
 * Unlocking its vault must commit the journalled edits before an editor waiting for that note
 * opens it. The processes share their state through the library's files, so each stage is over
 * before the next one opens them.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/app_test_support.h"
#include "app/qt_test_application.h"
#include "db/note_privacy.h"
#include "journal/journal_sealing.h"
#include "shell/app_delegate.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

const char* const kPassword = "correct horse";

// Types twice into the locked note args[1] of the library at args[0], unlocked with the
// password; once both edits are acknowledged (sealed in the journal, not committed) it reports
// and waits to be killed.
KIVO_CHILD_ROUTINE(typeIntoALockedNoteThenDie) {
  AppPaths paths{args.at(0)};
  AppDatabase db(paths.databaseURL());
  NoteStore store(db, std::make_shared<ChangeNotifier>("privacy-test", paths.root / "notify"),
                  paths);
  // Nothing advances this clock or runs this executor, so work the session puts off on them stays
  // pending and the edits stay in the journal.
  ManualClock clock;
  ManualMainExecutor main;
  auto access = NotePrivacy(store).unlock(kPassword);
  auto options = sessionOptions(args.at(1), access, paths.journalURL(), clock, main);
  options.noteKey = access->requireKey();
  auto session = NoteSession::open(std::move(options));
  // The leading spaces make the text grow from "diary" to "diary first" and then "diary first
  // second". Revision and text are read anew in each pass, so the second edit builds on the first.
  for (const char* words : {" first", " second"}) {
    const auto result =
        session->apply(std::string("tx") + words, session->revision(), appending(*session, words));
    if (result.kind != ApplyResult::Kind::acked) return 3;
  }
  const char acked = 'a';
  if (::write(reportFd, &acked, 1) != 1) return 4;
  waitForParentToRelease();
  return 5;
}

// temp_ is declared before qt_, so the folder outlives the Qt application.
class PrivacyUnlockTest : public ::testing::Test {
 protected:
  PrivacyUnlockTest() { confineToFolder(temp_.path()); }
  TempDir temp_;
  QtApplication qt_;
};

TEST_F(PrivacyUnlockTest, UnlockingCommitsWhatACrashLeftBeforeTheWaitingEditorShowsTheNote) {
  const AppPaths paths{temp_.path() / "library"};
  const std::string id = "0190cccc-0000-7000-8000-000000000001";
  {
    paths.createDirectories();
    AppDatabase db(paths.databaseURL());
    NoteStore store(db, std::make_shared<ChangeNotifier>("privacy-test", paths.root / "notify"),
                    paths);
    db.write([&](Connection& c) { return NoteRows::insertNote(c, id, "diary", {}, std::nullopt); });
    NotePrivacy(store).setPassword(kPassword)->lockNote(id);
  }
  {
    auto child = ChildProcess::start("typeIntoALockedNoteThenDie", {paths.root.string(), id});
    char acked = 0;
    // The byte is sent only after both edits are acknowledged, so the kill cannot come too early.
    // A routine that returned 3, 4 or 5 by itself would fail the signal check below.
    ASSERT_TRUE(child.read(&acked, 1));
    child.kill();
    ASSERT_TRUE(WIFSIGNALED(child.wait()));
  }
  const fs::path journal = paths.journalURL() / (id + ".jsonl");
  ASSERT_GT(fs::file_size(journal), 0u);
  // What the crash left is sealed: the base and every line under their marks, no word in clear.
  const std::string base = bytesOf(paths.journalURL() / (id + ".base"));
  EXPECT_TRUE(base.starts_with(JournalSealing::kBaseMagic)) << base.substr(0, 8);
  std::istringstream lines(bytesOf(journal));
  int sealedLines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_TRUE(line.starts_with(JournalSealing::kEntryMagic)) << line.substr(0, 8);
    ++sealedLines;
  }
  EXPECT_EQ(sealedLines, 2);
  for (const char* plain : {"diary", "first", "second"}) {
    EXPECT_EQ(bytesOf(journal).find(plain), std::string::npos) << plain;
    EXPECT_EQ(base.find(plain), std::string::npos) << plain;
  }

  AppDelegate delegate({"kivonotes-app", "--data-dir", paths.root.string()});
  ASSERT_NE(delegate.app(), nullptr);
  delegate.openScenes();
  delegate.applicationDidFinishLaunching();
  AppEnvironment& environment = delegate.app()->environment();
  // The launch leaves a locked note's journal alone: there is no key yet.
  ASSERT_GT(fs::file_size(journal), 0u);

  auto editor = std::make_shared<TestEditor>(environment);
  environment.registerEditor(editor);
  editor->waitingFor = id;
  std::optional<std::string> textWhenOpened;
  std::optional<std::uintmax_t> journalWhenOpened;
  // Records the state at the moment the editor is about to open the note, since checks after the
  // loop could not tell whether the commit or the opening came first. The text is read through the
  // vault, not from a session.
  editor->beforeUnlockOpen = [&](const std::string& noteId) {
    journalWhenOpened = fs::file_size(journal);
    textWhenOpened = environment.vault().access()->note(noteId)->text;
  };
  // Empty means the callback never ran, a null pointer means success, and anything else is the
  // unlock's error.
  std::optional<std::exception_ptr> unlocked;
  const int status = runLoop([&] {
    environment.vault().unlock(kPassword, [&](std::exception_ptr error) {
      unlocked = error;
      QCoreApplication::exit(0);
    });
  });
  ASSERT_EQ(status, 0) << "the unlock never finished";
  ASSERT_TRUE(unlocked.has_value());
  ASSERT_EQ(*unlocked, nullptr);

  ASSERT_TRUE(textWhenOpened.has_value()) << "the waiting editor was not asked to open the note";
  EXPECT_EQ(*textWhenOpened, "diary first second");
  EXPECT_EQ(journalWhenOpened, 0u);
  ASSERT_NE(editor->session(), nullptr);
  EXPECT_EQ(editor->session()->text(), "diary first second");
  EXPECT_TRUE(environment.isKeyed(*editor->session()));
  EXPECT_TRUE(environment.existingReplayFailureIDs().empty());
}

}  // namespace
}  // namespace kivo::test
