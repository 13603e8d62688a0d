/*
 * Checks how a running environment reacts when its library changes, whether another process, its
 * own sessions or a direct write made the change. Notifications are posted to a WaitingExecutor,
 * so a test writes, waits until more has been posted than before, runs it, and then looks at
 * sessions, editors, reminders and the share list. The other program is a child process with its
 * own database handle, and its changes are announced through a notify folder that both sides use.
 * The share list tests follow one file, recent-notes.json, by its content and its inode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "captureinbox/capture_inbox.h"
#include "captureinbox/recent_notes_file.h"
#include "db/change_notifier.h"
#include "foundation/log.h"
#include "reminders/ping.h"
#include "test_support/child_process.h"
#include "test_support/file_bytes.h"
#include "test_support/waiting_executor.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// The library as another program sees it: its own database handle and notifier.
struct OtherProgram {
  // The notifier uses the default channel in the folder the test hands over, so a listener on the
  // same channel and folder hears what this program writes.
  OtherProgram(const fs::path& root, const fs::path& notifyFolder)
      : paths{root},
        db(paths.databaseURL()),
        store(db, std::make_shared<ChangeNotifier>(ChangeNotifier::defaultChannel, notifyFolder),
              paths) {}
  // Members are initialised in the order of these declarations: db is opened at a path taken from
  // paths, and store is built on both. Moving one changes that order, whatever the initialiser
  // list says.
  AppPaths paths;
  AppDatabase db;
  NoteStore store;
};

// Deletes the notes args[2...] of the library at args[0], notifying in args[1].
KIVO_CHILD_ROUTINE(deleteNotesElsewhere) {
  OtherProgram other(args.at(0), args.at(1));
  // The first two arguments are the library and the notify folder, so the ids start at index 2.
  // All notes go in one call, which is why the environment can report them together.
  other.store.deletePermanently(std::vector<std::string>(args.begin() + 2, args.end()));
  return 0;
}

// Rewrites note args[2] args[4] times, deleting note args[3] half way; one notification each.
KIVO_CHILD_ROUTINE(burstOfChanges) {
  OtherProgram other(args.at(0), args.at(1));
  const int count = std::stoi(args.at(4));
  for (int i = 0; i < count; ++i) {
    // Read afresh in each round, because the commit of the round before has raised it. The note
    // must exist for the value to be there, so args[2] has to differ from the note deleted below.
    const auto revision = other.store.revision(args.at(2));
    other.store.commitText(args.at(2), "outside " + std::to_string(i), *revision, {}, false);
    // With a count of 1000 the deletion follows the commit for i = 500, so text commits come both
    // before and after it. The last text written is "outside 999".
    if (i == count / 2) other.store.deletePermanently({args.at(3)});
  }
  return 0;
}

class LibraryChangesTest : public EnvironmentTest {
 protected:
  // The environment posts to this fixture's executor until it is gone.
  ~LibraryChangesTest() override { environment_.reset(); }

  AppEnvironment& start(std::optional<fs::path> container = std::nullopt) {
    AppEnvironment::Inputs in = inputs();
    in.main = &waiting_;
    in.shareContainer = std::move(container);
    environment_ = std::make_unique<AppEnvironment>(std::move(in));
    // Added after construction, so changeCalls_ counts the change notifications handled from here
    // on and nothing the constructor did.
    inside().noteLockStateHandlers().push_back([this] { ++changeCalls_; });
    return *environment_;
  }
  AppEnvironment& env() { return *environment_; }
  fs::path notifyFolder() const { return temp_.path() / "notify"; }

  // Runs the other program to its end, then every change it caused.
  void runElsewhere(const std::string& routine, std::vector<std::string> args) {
    // Puts the library and the notify folder in front, where the routines expect args[0] and
    // args[1]. The caller's own arguments start at args[2].
    args.insert(args.begin(), {paths_.root.string(), notifyFolder().string()});
    // Taken before the child starts. Taken later, it could already include the child's
    // notification, and the wait below would be for another that might not come.
    const int before = waiting_.posted();
    auto child = ChildProcess::start(routine, args);
    const int status = child.wait();
    // The exit code has a meaning only after a normal exit, so WIFEXITED is asked first. A child
    // that was killed by a signal fails here as well.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(waiting_.runAfter(before + 1));
  }
  // Does `write` here and runs the change notification it causes.
  template <class Write>
  void changeHere(Write&& write) {
    // Read before the write for the same reason as in runElsewhere(): the notification may be
    // posted before write() returns.
    const int before = waiting_.posted();
    write();
    ASSERT_TRUE(waiting_.runAfter(before + 1));
  }

  // Belongs to this class and so is destroyed before the base class and its environment_. That is
  // why the destructor above resets the environment itself.
  WaitingExecutor waiting_;
  int changeCalls_ = 0;
};

TEST_F(LibraryChangesTest, NotesDeletedElsewhereCloseTheirSessionsWithoutLosingText) {
  start();
  const std::string typedInto = insert("draft");
  const std::string untouched = insert("finished");
  auto drafting = std::make_shared<TestEditor>(env());
  auto reading = std::make_shared<TestEditor>(env());
  env().registerEditor(drafting);
  env().registerEditor(reading);
  drafting->show(typedInto);
  reading->show(untouched);
  type(*drafting->session(), " not saved yet");
  std::vector<std::string> copies;
  env().addConflictCopyObserver([&](const std::string& id) { copies.push_back(id); });

  ScopedLogCapture log;
  runElsewhere("deleteNotesElsewhere", {typedInto, untouched});
  // Only the draft held words that the library did not have. The other session had nothing beyond
  // its stored text, so closing it makes no copy.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(storedText(copies[0]), "draft not saved yet");
  // Both deletions came from one call of the other program and are handled together, hence one
  // line for two notes.
  EXPECT_EQ(
      log.count(LogLevel::notice, "2 open notes were deleted elsewhere; closing their sessions"),
      1u);
  // Their last flush cannot find them: expected, so no error.
  EXPECT_EQ(log.count(LogLevel::error, "flush of note "), 0u);
  EXPECT_TRUE(drafting->shownGone);
  EXPECT_TRUE(reading->shownGone);
  expectNoSessions();
  // The next launch finds the text kept once, not twice.
  environment_.reset();
  // A journal still lying around for the deleted note would be recovered by this launch as a
  // second note with the same text. The count of 1 and the empty recovery report rule that out.
  make(false);
  EXPECT_EQ(scalar<std::int64_t>(env().database(),
                                 "SELECT COUNT(*) FROM note WHERE text = 'draft not saved yet'"),
            1);
  EXPECT_TRUE(env().recoveredSingleJournals().empty());
}

TEST_F(LibraryChangesTest, OnlyChangesFromOutsideReachTheOpenSession) {
  start();
  const std::string id = insert("first");
  auto editor = std::make_shared<TestEditor>(env());
  env().registerEditor(editor);
  editor->show(id);
  auto session = editor->session();
  type(*session, " words");

  // The session's own commit comes back as a notification and leaves it alone.
  changeHere([&] { session->flush(); });
  EXPECT_EQ(env().externalChangeCallCount(), 0);
  EXPECT_EQ(session->text(), "first words");
  EXPECT_EQ(changeCalls_, 1);
  // The work for the library as a whole is done for the environment's own commit too: editors
  // refresh titles and tag icons. Only the session that made the commit is passed over.
  EXPECT_EQ(editor->titleIndexInvalidations, 1);
  EXPECT_EQ(editor->tagIconSends, 1);
  // No note has a reminder here. The first change after a start still asks for a pass, because
  // none has run yet.
  EXPECT_EQ(env().reminders().reconciles, 1);
  EXPECT_EQ(env().reminders().sweeps, 0);

  ScopedLogCapture log;
  changeHere([&] {
    // Goes past the session while using its committed revision as the base. To the session this is
    // a change from outside, although the same process made it.
    env().store().commitText(id, "rewritten by the tool", session->committedStoreRevision(), {},
                             false);
  });
  EXPECT_EQ(env().externalChangeCallCount(), 1);
  EXPECT_EQ(session->text(), "rewritten by the tool");
  EXPECT_EQ(log.count(LogLevel::notice, "note " + id + ": external change adopted"), 1u);
  // The new text is taken over in place: the editor keeps the same session object and need not
  // open the note again.
  EXPECT_EQ(editor->session(), session);
}

TEST_F(LibraryChangesTest, ABurstOfOutsideChangesLeavesSessionsAndTheShareListConsistent) {
  const fs::path container = temp_.path() / "share";
  start(container);
  const std::string rewritten = insert("to be rewritten");
  const std::string deleted = insert("to be deleted");
  auto keep = env().openSession(rewritten);
  auto gone = env().openSession(deleted);
  // These words exist only in the session, so the deletion has to leave a new note with "to be
  // deleted with words of its own".
  type(*gone, " with words of its own");

  constexpr int kBurst = 1000;
  runElsewhere("burstOfChanges", {rewritten, deleted, std::to_string(kBurst)});
  // Notifications still on their way are taken until this program's own write was seen.
  std::string sentinel;
  // The child has exited before this write. A list that contains the sentinel was therefore built
  // from a library that already held every change of the burst.
  changeHere([&] { sentinel = env().store().createNote("sentinel", {}).id; });
  auto published = [&] {
    // Nothing published yet and a published value without a list are separate states. Both have to
    // be ruled out before the notes can be read, and both mean that the wait goes on.
    const auto& list = env().publishedRecentNotes();
    if (!list || !*list) return false;
    for (const auto& entry : (*list)->notes) {
      if (entry.id == sentinel) return true;
    }
    return false;
  };
  while (!published()) ASSERT_TRUE(waiting_.runAfter(waiting_.posted() + 1));

  EXPECT_EQ(env().existingSession(rewritten), keep);
  // The burst counts from 0, so its last text is "outside 999".
  EXPECT_EQ(keep->text(), "outside " + std::to_string(kBurst - 1));
  EXPECT_EQ(keep->committedStoreRevision(), *env().store().revision(rewritten));
  EXPECT_EQ(env().existingSession(deleted), nullptr);
  EXPECT_EQ(scalar<std::int64_t>(env().database(),
                                 "SELECT COUNT(*) FROM note WHERE text = 'to be deleted with "
                                 "words of its own'"),
            1);
  // The expected content is built from the store at this point, so the file has to match the final
  // state and not one from the middle of the burst.
  EXPECT_EQ(bytesOf(container / "recent-notes.json"),
            RecentNotesFile::recentNotes(env().store(), false)->json());
  // Every notification was one call; with no reminder in the library only the first, before
  // any reminder pass, asked for one.
  EXPECT_GE(changeCalls_, 2);
  EXPECT_EQ(env().reminders().reconciles, 1);
}

TEST_F(LibraryChangesTest, OnlyChangesThatCanTouchAReminderAskForAReminderPass) {
  start();
  const std::string plain = insert("plain");
  const std::string other = insert("other");
  const std::string reminded = insert("reminded");
  const Timestamp later = clock_.now() + std::chrono::hours(24);
  changeHere([&] { Ping::set(reminded, std::nullopt, later, clock_.now(), env().store()); });
  // What the launch's catch-up asks for.
  env().reminders().reconcile(false);
  // Runs what is already posted, so the first case starts from a settled count. The pass asked for
  // above has to come first, because until one has run a change asks for it whatever it touches.
  waiting_.runAfter(waiting_.posted());

  const NoteStore& store = env().store();
  auto edit = [&](const std::string& id, const std::string& text) {
    store.commitText(id, text, *store.revision(id), clock_.now(), false);
  };
  struct Case {
    const char* change;
    std::function<void()> write;
    int reconciles;
  };
  // The rows build on each other and must keep their order. The note "plain" has no reminder in
  // the first row and gets one in the fourth, which is why deleting it later counts, while "other"
  // stays without one to the end.
  const std::vector<Case> cases = {
      {"a text edit of a note without reminders", [&] { edit(plain, "plain, edited"); }, 0},
      {"a text edit of the note with a reminder", [&] { edit(reminded, "reminded, edited"); }, 1},
      {"its reminder moved", [&] { Ping::set(reminded, std::nullopt, later + std::chrono::hours(1),
                                             clock_.now(), store); }, 1},
      {"a reminder added", [&] { Ping::set(plain, std::nullopt, later, clock_.now(), store); }, 1},
      {"another plain edit", [&] { edit(other, "other, edited"); }, 0},
      {"a note with a reminder trashed", [&] { store.trash({reminded}, clock_.now()); }, 1},
      {"a note with a reminder deleted", [&] { store.deletePermanently({plain}); }, 1},
      {"a plain note deleted", [&] { store.deletePermanently({other}); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // The count grows over the whole test, so each case is judged by its difference.
    const int before = env().reminders().reconciles;
    changeHere(c.write);
    EXPECT_EQ(env().reminders().reconciles - before, c.reconciles);
  }
}

TEST_F(LibraryChangesTest, AResetNotesPasswordKeepsTheTextOfRemovedUnlockedNotes) {
  start();
  const std::string removed = insert("removed");
  const std::string present = insert("present");
  auto removedSession = env().openSession(removed);
  auto presentSession = env().openSession(present);
  type(*removedSession, " typed");
  type(*presentSession, " typed too");
  // The row vanishes beneath an open session through plain SQL, and the test runs no posted work
  // afterwards. finishNotePasswordReset() itself has to notice that the note is gone.
  exec(env().database(), "DELETE FROM note WHERE id = ?", removed);
  std::vector<std::string> copies;
  env().addConflictCopyObserver([&](const std::string& id) { copies.push_back(id); });

  env().finishNotePasswordReset();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(storedText(copies[0]), "removed typed");
  EXPECT_EQ(env().existingSession(removed), nullptr);
  // The note that is still there keeps its session, the very same object, even though it has
  // unsaved words too.
  EXPECT_EQ(env().existingSession(present), presentSession);
  EXPECT_EQ(env().sessionCount(), 1u);
  EXPECT_EQ(env().recorderCount(), 1u);
}

// ---- the share list

class ShareListTest : public LibraryChangesTest {
 protected:
  fs::path container() const { return temp_.path() / "share"; }
  fs::path listFile() const { return container() / "recent-notes.json"; }
  ino_t inodeOf(const fs::path& path) const {
    struct stat info {};
    // Two calls with equal content can be told apart by the inode, which changes when the list is
    // written as a new file. lstat() looks at a link itself and not at its target, and 0 stands
    // for no file.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  std::string expected() { return RecentNotesFile::recentNotes(env().store(), false)->json(); }
};

TEST_F(ShareListTest, TheListIsWrittenOnlyWhenItChangesAndWithheldUnderTheLock) {
  // Inserted before the environment exists, so the list written at its start already has an entry.
  insert("# Older");
  // A link planted at the file's name is replaced, and what it points at stays.
  fs::create_directories(container());
  putBytes(temp_.path() / "elsewhere.json", "not yours");
  fs::create_symlink(temp_.path() / "elsewhere.json", listFile());
  AppEnvironment::Inputs in = inputs(false);
  in.shareContainer = container();
  // The lock is switched on and off further down, which start() makes no provision for: it sets no
  // authenticator. The inputs are therefore put together here.
  in.authenticator = std::make_shared<YesAuthenticator>();
  in.main = &waiting_;
  environment_ = std::make_unique<AppEnvironment>(std::move(in));

  ASSERT_TRUE(env().shareInbox());
  EXPECT_EQ(env().shareInbox()->directory, container() / "CaptureInbox");
  EXPECT_FALSE(fs::is_symlink(listFile()));
  EXPECT_EQ(bytesOf(temp_.path() / "elsewhere.json"), "not yours");
  EXPECT_EQ(bytesOf(listFile()), expected());

  const ino_t first = inodeOf(listFile());
  // With false, the list is written only if it differs from the one last published, so the inode
  // stays. With true, it is written even when nothing has changed.
  env().updateShareList(false);
  env().updateShareList(false);
  EXPECT_EQ(inodeOf(listFile()), first);
  env().updateShareList(true);
  EXPECT_NE(inodeOf(listFile()), first);

  env().store().createNote("# Newer", clock_.now());
  env().updateShareList(false);
  EXPECT_EQ(bytesOf(listFile()), expected());
  EXPECT_NE(bytesOf(listFile()).find("Newer"), std::string::npos);

  // Under the application lock the list is withheld, and stays so.
  bool enabled = false;
  env().appLock().setEnabled(
      true, [&](AppLock::EnableResult r) { enabled = r == AppLock::EnableResult::enabled; });
  // The answer to setEnabled() arrives through the executor, so the flag can be checked only after
  // the posted work has run.
  waiting_.runAfter(0);
  ASSERT_TRUE(enabled);
  env().updateShareList(false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(listFile())));
  env().store().createNote("# While locked", clock_.now());
  env().updateShareList(false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(listFile())));
  // Nothing withheld again is nothing written: a file put there meanwhile is left alone.
  putBytes(listFile(), "planted");
  env().updateShareList(false);
  EXPECT_EQ(bytesOf(listFile()), "planted");

  // Switching the lock off brings the list back.
  bool disabled = false;
  env().appLock().setEnabled(
      false, [&](AppLock::EnableResult r) { disabled = r == AppLock::EnableResult::disabled; });
  waiting_.runAfter(0);
  ASSERT_TRUE(disabled);
  env().updateShareList(false);
  EXPECT_EQ(bytesOf(listFile()), expected());
  // The note created under the lock was held back, not lost: the list is built from the store
  // again and now includes it.
  EXPECT_NE(bytesOf(listFile()).find("While locked"), std::string::npos);
}

TEST_F(ShareListTest, AFailedWriteIsLoggedAndTriedAgain) {
  start(container());
  // Declared with plain auto and so a copy, which keeps the value from before the failure for the
  // comparison below.
  const auto published = env().publishedRecentNotes();
  ASSERT_TRUE(published && *published);
  fs::remove(listFile());
  // Puts a folder with a file in it at the list's own name. A file cannot be renamed over a
  // folder, so the next write has to fail.
  putBytes(listFile() / "in the way", "a folder where the file goes");
  env().store().createNote("# New", clock_.now());

  ScopedLogCapture log;
  env().updateShareList(false);
  EXPECT_EQ(log.count(LogLevel::error, "could not update the share list: "), 1u);
  // The published value must stay at the old list after a failure. Had it moved on to the new one,
  // the next call would see no difference and would not try again.
  EXPECT_EQ(env().publishedRecentNotes(), published);

  fs::remove_all(listFile());
  env().updateShareList(false);
  EXPECT_EQ(bytesOf(listFile()), expected());
}

TEST_F(ShareListTest, AFolderThatFailsTheProbeKeepsSharingOffForTheRun) {
  // A plain file at the folder's path makes the probe fail while the environment is being built.
  putBytes(container(), "a file, not a folder");
  ScopedLogCapture log;
  start(container());
  EXPECT_EQ(
      log.count(LogLevel::error, "sharing is off: the shared capture folder could not be used"),
      1u);
  EXPECT_FALSE(env().shareInbox());

  // Usable now, but this run never shares.
  fs::remove(container());
  fs::create_directories(container());
  // Neither a forced write nor a library change asks the folder again: the decision was made once,
  // when the environment was built, and holds until it is gone.
  env().updateShareList(true);
  env().libraryDidChange();
  EXPECT_FALSE(fs::exists(listFile()));
  EXPECT_FALSE(env().publishedRecentNotes());
}

}  // namespace
}  // namespace kivo::test
