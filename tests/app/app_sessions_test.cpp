/*
 * Opens, shares, flushes and closes note sessions through an AppEnvironment and checks what
 * remains in the database, the journal and the retention holds. A typical test inserts a note,
 * opens and types into it, then calls setOpenNotes with a list that leaves it out, which flushes
 * and closes a session no window needs. Time and deferred work move only when a test advances
 * clock_ or runs the queued tasks, so the state between two steps can be checked exactly. Errors
 * are injected through faults_, and a fault stays in force until the test clears it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/notes_password.h"
#include "db/store_error.h"
#include "foundation/log.h"
#include "store/attachment_sweep.h"
#include "test_support/error_of.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A plain runtime_error rather than a StoreError; the flush log files it under "other".
std::exception_ptr diskFull() { return std::make_exception_ptr(std::runtime_error("disk full")); }

class SessionsTest : public EnvironmentTest {
 protected:
  SessionsTest() { make(); }
  AppEnvironment& env() { return *environment_; }
  // Each pointer holds its own address, which gives two distinct non-null window identities
  // without any window object. They serve only as keys and are not dereferenced here.
  const void* const windowA = &windowA;
  const void* const windowB = &windowB;
};

TEST_F(SessionsTest, TwoWindowsShareOneSessionThatClosesOnlyWhenBothLetGo) {
  const std::string id = insert("hello");
  auto first = env().openSession(id);
  auto second = env().openSession(id);
  EXPECT_EQ(first, second);
  env().setOpenNotes({id}, windowA);
  env().setOpenNotes({id}, windowB);
  type(*first, " world");

  env().setOpenNotes({}, windowA);
  EXPECT_EQ(env().existingSession(id), first);
  EXPECT_EQ(storedText(id), "hello");  // nothing was committed for the window that left

  // first and second still point to the session here, so it is the windows' lists, not the shared
  // pointers, that let it close.
  env().setOpenNotes({}, windowB);
  EXPECT_EQ(env().existingSession(id), nullptr);
  EXPECT_EQ(storedText(id), "hello world");
  expectNoSessions();
  EXPECT_FALSE(env().store().retention().isRetained(id));
}

// Typing is committed 400 ms after the last change, and not a moment before.
TEST_F(SessionsTest, TypedTextIsCommittedFourHundredMillisecondsAfterTheLastChange) {
  const std::string id = insert("hello");
  auto session = env().openSession(id);
  type(*session, " world");
  clock_.advance(399ms);
  main_.runUntilIdle();
  EXPECT_EQ(storedText(id), "hello");
  type(*session, "!");  // a later change starts the wait again
  // With the first change at 0 ms and the second at 399 ms, the commit is due at 799 ms. This step
  // reaches 798 ms, where the text must still be "hello", and the last millisecond below brings
  // the commit.
  clock_.advance(399ms);
  main_.runUntilIdle();
  EXPECT_EQ(storedText(id), "hello");
  clock_.advance(1ms);
  main_.runUntilIdle();
  EXPECT_EQ(storedText(id), "hello world!");
}

TEST_F(SessionsTest, AFailedFlushKeepsTheSessionWithItsTextAndJournal) {
  const std::string id = insert("draft");
  auto session = env().openSession(id);
  type(*session, " typed");
  faults_->sessionFlushFault = [&](const std::string& noteId) {
    return noteId == id ? diskFull() : nullptr;
  };
  ScopedLogCapture log;
  env().setOpenNotes({id}, windowA);
  // Window A held the only listing, so this release tries to flush and close the session. The
  // flush fails, and closing anyway would drop the typed text, so the session stays registered
  // with one recorder and one listener of each kind, however often the flush is retried.
  env().setOpenNotes({}, windowA);
  env().flushAllSessions();

  EXPECT_EQ(env().existingSession(id), session);
  EXPECT_EQ(session->text(), "draft typed");
  EXPECT_EQ(storedText(id), "draft");
  EXPECT_TRUE(AttachmentSweep::hasPendingJournal(env().store(), id));
  EXPECT_EQ(env().noteIdsWithUnsavedText(), std::set<std::string>{id});
  EXPECT_FALSE(env().flushNote(id));
  EXPECT_GE(log.count(LogLevel::error, "flush of note " + id + " failed: other"), 1u);
  EXPECT_EQ(env().recorderCount(), 1u);
  EXPECT_EQ(env().conflictListenerCount(), 1u);
  EXPECT_EQ(env().activityListenerCount(), 1u);

  // Once the disk has room again, the next release commits and closes it.
  faults_->sessionFlushFault = nullptr;
  env().flushAllSessions();
  EXPECT_EQ(storedText(id), "draft typed");
  expectNoSessions();
}

TEST_F(SessionsTest, ALockedNoteWithoutTheKeyOpensNothing) {
  const std::string id = insert("secret");
  // The flag is set directly in the row and no password exists, so the note is locked while the
  // environment has no key to open it.
  exec(env().database(), "UPDATE note SET isLocked = 1 WHERE id = ?", id);
  try {
    env().openSession(id);
    FAIL() << "opened";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Kind::noteLocked);
  }
  expectNoSessions();
  EXPECT_FALSE(env().store().retention().isRetained(id));
  EXPECT_TRUE(env().noteNeedsUnlock(id));
  EXPECT_FALSE(env().noteNeedsUnlock(insert("plain")));
  EXPECT_FALSE(env().noteNeedsUnlock("no-such-note"));
}

TEST_F(SessionsTest, FailedOpensLeaveNoHoldBehind) {
  const std::string id = insert("text");
  // Two ways to fail are covered, an injected error and an id without a note. Either must give
  // back the retention hold, or the sweep would go on sparing that note's files.
  faults_->sessionOpenFault = [](const std::string&) { return diskFull(); };
  EXPECT_THROW(env().openSession(id), std::runtime_error);
  EXPECT_FALSE(env().store().retention().isRetained(id));
  faults_->sessionOpenFault = nullptr;
  EXPECT_EQ(
      test::errorOf<StoreError>([&] { env().openSession("0190aaaa-0000-7000-8000-000000000000"); }),
      StoreError::noteNotFound("0190aaaa-0000-7000-8000-000000000000"));
  EXPECT_FALSE(env().store().retention().isRetained("0190aaaa-0000-7000-8000-000000000000"));
  expectNoSessions();
  EXPECT_EQ(env().existingSession(id), nullptr);  // asking never opens
  EXPECT_EQ(env().sessionCount(), 0u);
}

TEST_F(SessionsTest, DeletingANoteOpenInTwoEditorsClosesItsOneSession) {
  const std::string id = insert("to be deleted");
  auto editorA = std::make_shared<TestEditor>(env());
  auto editorB = std::make_shared<TestEditor>(env());
  env().registerEditor(editorA);
  env().registerEditor(editorB);
  editorA->show(id);
  editorB->show(id);
  ASSERT_EQ(editorA->session(), editorB->session());
  // Keeping a pointer of its own lets the test count the listeners after the environment has
  // dropped the session.
  auto session = editorA->session();
  env().setOpenNotes({id}, windowA);

  env().deleteNotesPermanently({id});

  for (const auto& editor : {editorA, editorB}) {
    EXPECT_EQ(editor->detached, 1);
    EXPECT_EQ(editor->reopened, 1);
    EXPECT_TRUE(editor->shownGone);
    EXPECT_EQ(editor->session(), nullptr);
  }
  EXPECT_EQ(session->textListenerCount(), 0u);
  expectNoSessions();
  EXPECT_FALSE(env().store().retention().isRetained(id));
}

TEST_F(SessionsTest, EmptyingTheTrashKeepsTheSessionOfARestoredNote) {
  const std::string restored = insert("restored");
  const std::string trashed = insert("trashed");
  exec(env().database(), "UPDATE note SET location = 'trash' WHERE id = ?", trashed);
  auto kept = env().openSession(restored);
  auto gone = env().openSession(trashed);
  type(*kept, " and edited");

  // The list names both notes, but only one is still in the trash. The store's answer, not the
  // request, decides which session is closed.
  const auto removed = env().emptyTrash({restored, trashed});
  EXPECT_EQ(removed, std::vector<std::string>{trashed});
  EXPECT_EQ(env().existingSession(restored), kept);
  EXPECT_EQ(env().existingSession(trashed), nullptr);
  EXPECT_EQ(storedText(restored), "restored and edited");  // flushed before the store step
  EXPECT_EQ(env().sessionCount(), 1u);
  EXPECT_EQ(env().recorderCount(), 1u);
}

TEST_F(SessionsTest, OpenNotesKeepTheirFilesFromTheSweep) {
  const std::string id = insert("no links here");
  const fs::path stray = paths_.attachmentsURL() / id / "stray.png";
  const fs::path cut = paths_.attachmentsURL() / id / "cut.png";
  for (const auto& file : {stray, cut}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "png";
    // Older than the sweep's grace period.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(clock_.now() - 1h));
  }

  auto session = env().openSession(id);
  // The file is an hour old and passed as linked by nothing, so only the open session protects it
  // here.
  AttachmentSweep::sweepNoteAttachments(env().store(), id, {}, clock_.now());
  EXPECT_TRUE(fs::exists(stray)) << "swept while the note is open";

  // The cut file is held; the stray one goes with the clean-up when the session closes.
  env().store().retention().hold({"cut.png"}, id, clock_.now());
  session.reset();
  env().setOpenNotes({}, windowA);
  expectNoSessions();
  EXPECT_TRUE(fs::exists(stray)) << "the change of focus left the sweep's write to the worker";
  runUntilIdle();
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(cut));
}

TEST_F(SessionsTest, CancellingACaptureKeepsANoteThatWasTypedInto) {
  // A note is kept when it was typed into or when its flush fails, since a failed flush cannot
  // show that nothing would be lost. Only the untouched note, with both flags false, goes to the
  // trash.
  struct Case {
    const char* name;
    bool typed;
    bool failingFlush;
    bool kept;
  } cases[] = {
      {"untouched", false, false, false},
      {"typed into", true, false, true},
      {"flush failing", false, true, true},
  };
  for (const auto& c : cases) {
    const std::string id = env().store().createNote("", clock_.now(), CaptureSource::command).id;
    auto session = env().openSession(id);
    if (c.typed) type(*session, "a thought");
    // The lambda refers to the loop's c and is cleared before the next round, so the next case
    // creates and opens its note without a fault.
    faults_->sessionFlushFault = [&](const std::string&) {
      return c.failingFlush ? diskFull() : nullptr;
    };
    env().cancelCapturedNote(id);
    const auto location =
        scalar<std::string>(env().database(), "SELECT location FROM note WHERE id = ?", id);
    EXPECT_EQ(location == "trash", !c.kept) << c.name;
    faults_->sessionFlushFault = nullptr;
  }
}

TEST_F(SessionsTest, UnsavedTextOfADeletedNoteIsKeptAsANewNote) {
  const std::string id = insert("original");
  auto session = env().openSession(id);
  type(*session, " plus unsaved words");
  std::vector<std::string> copies;
  env().addConflictCopyObserver([&](const std::string& copy) { copies.push_back(copy); });
  // Deleting through the store goes past the environment, so the session stays open with words
  // that no longer have a row to be saved in.
  env().store().deletePermanently({id});

  EXPECT_TRUE(env().saveUnsavedTextOfDeletedNote(id));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(storedText(copies[0]), "original plus unsaved words");
  // Nothing unsaved, or no session at all: may close.
  EXPECT_TRUE(env().saveUnsavedTextOfDeletedNote("0190bbbb-0000-7000-8000-000000000000"));
}

TEST_F(EnvironmentTest, ALockedNoteOpensKeyedOnceTheVaultIsUnlocked) {
  {
    // The password must be in the database before the environment is made, which is why this test
    // uses the base fixture: SessionsTest makes its environment in the constructor.
    AppDatabase db = openDatabase();
    test::storeNotesPassword(db);
  }
  AppEnvironment& environment = make(false);
  std::optional<std::exception_ptr> unlocked;
  environment.vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
  // Worker and main tasks can queue more of each other, so both are run in turn until the callback
  // fires. Exchanging the list lets a running task queue another without disturbing the iteration.
  // A round in which neither had work ends the loop, so a stalled unlock fails the assertion below
  // instead of spinning forever.
  while (!unlocked) {
    auto tasks = std::exchange(worker_.tasks, {});
    for (auto& task : tasks) task();
    if (main_.runUntilIdle() == 0 && tasks.empty()) break;
  }
  ASSERT_TRUE(unlocked.has_value());
  ASSERT_EQ(*unlocked, nullptr);
  const std::string id = insert("before");
  environment.vault().access()->lockNote(id);

  auto session = environment.openSession(id);
  EXPECT_TRUE(environment.isKeyed(*session));
  EXPECT_TRUE(session->originallyLocked());
  type(*session, "sealed words");
  session.reset();
  const int window = 0;
  environment.setOpenNotes({}, &window);
  expectNoSessions();
  // Committed and snapshotted sealed: the words are nowhere in plain text.
  EXPECT_EQ(scalar<std::int64_t>(environment.database(),
                                 "SELECT COUNT(*) FROM note WHERE text LIKE '%sealed words%'"),
            0);
  // No space was typed, so "before" and "sealed words" join directly. Reading through the vault
  // shows the sealed text can still be recovered.
  EXPECT_EQ(environment.vault().access()->note(id)->text, "beforesealed words");
}

}  // namespace
}  // namespace kivo::test
