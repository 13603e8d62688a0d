/*
 * Runs a whole application environment through locking notes, unlocking them, relocking the vault
 * and locking the application, and checks where plain text may remain: the database, snapshots,
 * open sessions, editor pages, backups and the shared list. Locking a note commits its text,
 * detaches its editors, waits for their pages to clear, changes the note and then reopens it. The
 * tests hold that wait open with editors that answer only when told, a clock moved by hand and
 * injected save failures. Work that finishes later needs runUntilIdle before its result is read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/notes_password.h"
#include "backuppackage/backup_package.h"
#include "crypto/note_privacy_error.h"
#include "db/store_error.h"
#include "foundation/log.h"
#include "test_support/file_bytes.h"
#include "vault/note_lock_change_error.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using Skip = NoteLockOutcome::Skip;

// An error of a type that the skip reasons have no kind for, so it is reported as "other" unless
// the step that failed maps it to something else.
std::exception_ptr diskFull() { return std::make_exception_ptr(std::runtime_error("disk full")); }

// A desktop whose look the test changes.
class ChangingAppearance final : public SystemAppearanceSource {
 public:
  SystemAppearance current() const override { return appearance; }
  // Keeps one handler, so a later call replaces the earlier one. Nothing is announced until a test
  // calls the handler itself.
  ObservationToken observe(std::function<void()> handler) override {
    changed = std::move(handler);
    return {};
  }
  SystemAppearance appearance;
  std::function<void()> changed;
};

// A library with a notes password, unlocked, and editors that show its notes.
class PrivacyTest : public EnvironmentTest {
 protected:
  PrivacyTest() {
    {
      // The password is stored through a handle that closes with this scope, before the
      // environment opens the same library. Without a stored password the unlock below would have
      // nothing to match.
      AppDatabase db = openDatabase();
      test::storeNotesPassword(db);
    }
    shareContainer_ = temp_.path() / "share";
    fs::create_directories(*shareContainer_);
    AppEnvironment::Inputs in = inputs(false);
    in.authenticator = std::make_shared<YesAuthenticator>();
    in.shareContainer = shareContainer_;
    in.appearanceSource = appearance_;
    environment_ = std::make_unique<AppEnvironment>(in);
    // Registered before the unlock, and the tests still expect the count to start at 0: opening
    // the vault is not a change to any note's lock.
    inside().noteLockStateHandlers().push_back([this] { ++lockStateCalls_; });
    unlock();
  }

  AppEnvironment& env() { return *environment_; }

  // The outer optional tells whether the completion ran, and the pointer inside is null on
  // success. The ASSERT macros need a function that returns void, so these checks could not stand
  // in the constructor. A failure here ends this function, not the calling test.
  void unlock() {
    std::optional<std::exception_ptr> unlocked;
    env().vault().unlock("pw", [&](std::exception_ptr error) { unlocked = error; });
    runUntilIdle();
    ASSERT_TRUE(unlocked.has_value());
    ASSERT_EQ(*unlocked, nullptr);
  }

  // The fixture keeps its own reference, so a test that wants an editor gone must drop the entry
  // in editors_ as well as its own pointer.
  std::shared_ptr<TestEditor> editor() {
    auto made = std::make_shared<TestEditor>(env(), &main_);
    env().registerEditor(made);
    editors_.push_back(made);
    return made;
  }

  // Locks through the vault directly instead of env().lockNotes, so lockStateCalls_ stays as it
  // was. The vault must be unlocked, because access() is null after a relock.
  std::string lockedNote(const std::string& text) {
    const std::string id = insert(text);
    env().vault().access()->lockNote(id);
    return id;
  }

  // The outcome of lockNotes once it finished, if it did.
  struct LockCall {
    std::optional<NoteLockOutcome> outcome;
    std::exception_ptr error;
    bool finished = false;
  };
  std::shared_ptr<LockCall> lockNotes(const std::vector<std::string>& ids) {
    // Shared with the callback, which may run long after this function has returned, once the
    // pages have cleared.
    auto call = std::make_shared<LockCall>();
    env().lockNotes(ids, [call](NoteLockOutcome outcome, std::exception_ptr error) {
      ASSERT_FALSE(call->finished) << "finished twice";
      call->finished = true;
      call->error = error;
      if (!error) call->outcome = std::move(outcome);
    });
    return call;
  }

  // Does not run the loop: the result is empty unless the completion ran during the call. The
  // callback writes to a local variable, so it must not run after this function returns.
  std::optional<std::exception_ptr> removeLock(const std::string& id) {
    std::optional<std::exception_ptr> result;
    env().removeNoteLock(id, [&](std::exception_ptr error) { result = error; });
    return result;
  }

  // Gives -1 when the note does not exist, which keeps a deleted note apart from an unlocked one
  // at 0.
  std::int64_t isLocked(const std::string& id) {
    return scalar<std::int64_t>(env().database(), "SELECT isLocked FROM note WHERE id=?", id)
        .value_or(-1);
  }

  std::optional<AppLock::EnableResult> setAppLock(bool on) {
    std::optional<AppLock::EnableResult> result;
    env().appLock().setEnabled(on, [&](AppLock::EnableResult r) { result = r; });
    runUntilIdle();
    return result;
  }

  // A snapshot keeps its text either in the text column or, sealed, in sealedText. A locked note
  // must have none of the first kind, since its old plain versions would give away what the lock
  // hides.
  std::int64_t plainSnapshots(const std::string& id) {
    return *scalar<std::int64_t>(
        env().database(), "SELECT COUNT(*) FROM note_snapshot WHERE noteId=? AND text IS NOT NULL",
        id);
  }
  std::int64_t sealedSnapshots(const std::string& id) {
    return *scalar<std::int64_t>(
        env().database(),
        "SELECT COUNT(*) FROM note_snapshot WHERE noteId=? AND sealedText IS NOT NULL", id);
  }

  // Reads through the vault's key, so it works only while the vault is unlocked.
  std::string readableText(const std::string& id) { return env().vault().access()->note(id)->text; }

  // The numbers agree with each other: "decrypted" is 9 bytes long, 4 more are in flight, and the
  // peak is their sum, 13.
  void fillAttachmentMemory() {
    auto& memory = env().lockedAttachments();
    memory.entries["a"] = "decrypted";
    memory.order = {"a"};
    memory.cachedByteCount = 9;
    memory.inFlightBytes = 4;
    memory.peakByteCount = 13;
  }
  // Emptying drops the stored entries and their byte count. The 4 bytes in flight and the peak of
  // 13 stay, because a load still running has to settle its own count.
  void expectAttachmentMemoryEmptied() {
    const auto& memory = env().lockedAttachments();
    EXPECT_TRUE(memory.entries.empty());
    EXPECT_TRUE(memory.order.empty());
    EXPECT_EQ(memory.cachedByteCount, 0u);
    EXPECT_EQ(memory.inFlightBytes, 4u);
    EXPECT_EQ(memory.peakByteCount, 13u);
  }

  // Rethrows the error to learn its type, and gives nullopt for an error of another type. The
  // pointer must not be null, since rethrowing a null one is undefined.
  template <class Error>
  static std::optional<typename Error::Kind> kindOf(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const Error& e) {
      return e.kind();
    } catch (...) {
    }
    return std::nullopt;
  }

  std::shared_ptr<ChangingAppearance> appearance_ = std::make_shared<ChangingAppearance>();
  std::optional<fs::path> shareContainer_;
  std::vector<std::shared_ptr<TestEditor>> editors_;
  int lockStateCalls_ = 0;
};

// ---- locking notes

TEST_F(PrivacyTest, LockingANoteOpenInTwoEditorsWaitsForBothPagesThenReopensItLocked) {
  const std::string id = insert("diary");
  auto first = editor();
  auto second = editor();
  for (const auto& e : {first, second}) {
    // Holds back each page's answer until answerClears, so the test can look at the state in the
    // middle of the wait.
    e->answersClearsAtOnce = false;
    e->show(id);
  }
  auto session = first->session();
  type(*session, " with a secret");

  auto call = lockNotes({id});
  // Both editors let go of the session during the call itself, before either page has answered,
  // and neither is reopened yet.
  for (const auto& e : {first, second}) {
    EXPECT_EQ(e->detached, 1);
    EXPECT_EQ(e->session(), nullptr);
    EXPECT_EQ(e->reopened, 0);
  }
  EXPECT_EQ(session->textListenerCount(), 0u) << "an editor still listens to the old session";
  EXPECT_EQ(storedText(id), "diary with a secret") << "not committed before the pages cleared";
  // One answer out of two is not enough: the second page may still show the plain text, so the
  // note must stay unlocked.
  first->answerClears();
  EXPECT_FALSE(call->finished) << "went on before the second page cleared";
  EXPECT_EQ(isLocked(id), 0);
  second->answerClears();

  ASSERT_TRUE(call->finished);
  ASSERT_TRUE(call->outcome);
  EXPECT_EQ(call->outcome->locked, std::vector<std::string>{id});
  EXPECT_TRUE(call->outcome->skipped.empty());
  EXPECT_EQ(isLocked(id), 1);
  EXPECT_EQ(plainSnapshots(id), 0);
  EXPECT_GE(sealedSnapshots(id), 1) << "no last snapshot was taken";
  // Searches the text column of all notes, so a plain copy under another id would be found as
  // well.
  EXPECT_EQ(scalar<std::int64_t>(env().database(),
                                 "SELECT COUNT(*) FROM note WHERE text LIKE '%secret%'"),
            0);
  EXPECT_EQ(readableText(id), "diary with a secret");
  EXPECT_EQ(lockStateCalls_, 1);
  // Both editors show the note again through one new, keyed session.
  ASSERT_NE(first->session(), nullptr);
  EXPECT_NE(first->session(), session);
  EXPECT_EQ(first->session(), second->session());
  EXPECT_TRUE(env().isKeyed(*first->session()));
  // One session, one recorder and one listener of each kind for two editors. A higher number would
  // mean that something from the old session was left behind.
  EXPECT_EQ(env().sessionCount(), 1u);
  EXPECT_EQ(env().keyedSessionCount(), 1u);
  EXPECT_EQ(env().recorderCount(), 1u);
  EXPECT_EQ(env().conflictListenerCount(), 1u);
  EXPECT_EQ(env().activityListenerCount(), 1u);
  EXPECT_EQ(session->textListenerCount(), 0u);
}

TEST_F(PrivacyTest, ANoteWhoseTextCannotBeCommittedIsBusyAndStaysOpenAndPlain) {
  const std::string id = insert("draft");
  auto shown = editor();
  shown->show(id);
  auto session = shown->session();
  type(*session, " unsaved");
  // Fails the save of this note alone; a null pointer means no failure.
  faults_->sessionFlushFault = [&](const std::string& noteId) {
    return noteId == id ? diskFull() : nullptr;
  };

  auto call = lockNotes({id});
  // Finished with no page to wait for: the failed save stops the lock before any editor is
  // detached, so the unsaved words stay on screen and in the session.
  ASSERT_TRUE(call->finished);
  EXPECT_TRUE(call->outcome->locked.empty());
  EXPECT_EQ(call->outcome->skipped.at(id), Skip::of(Skip::Kind::busy));
  EXPECT_EQ(call->outcome->otherSkipCount(), 1u);
  EXPECT_EQ(shown->detached, 0);
  EXPECT_EQ(shown->session(), session);
  EXPECT_EQ(env().existingSession(id), session);
  EXPECT_EQ(session->text(), "draft unsaved");
  EXPECT_EQ(isLocked(id), 0);
  EXPECT_EQ(lockStateCalls_, 0) << "nothing reached a change";
}

TEST_F(PrivacyTest, TheOutcomeSaysWhyEachNoteWasLeftAsItWas) {
  const std::string missing = "0190ffff-0000-7000-8000-000000000000";
  const std::string trashed = insert("in the trash");
  exec(env().database(), "UPDATE note SET location='trash' WHERE id=?", trashed);
  const std::string locked = lockedNote("already");
  // Locked first and trashed afterwards. Both reasons would fit, and the outcome must name the
  // lock, not the trash.
  const std::string trashedLocked = lockedNote("locked and trashed");
  exec(env().database(), "UPDATE note SET location='trash' WHERE id=?", trashedLocked);
  // The note is retained as an open session retains it, with no session here to settle: its
  // edits count as pending and locking it must wait.
  const std::string busy = insert("being worked on");
  env().store().retention().retain(busy);
  ScopedLogCapture log;

  auto call = lockNotes({missing, trashed, locked, busy, trashedLocked});
  ASSERT_TRUE(call->finished);
  ASSERT_TRUE(call->outcome);
  const NoteLockOutcome& outcome = *call->outcome;
  EXPECT_TRUE(outcome.locked.empty());
  EXPECT_EQ(outcome.skipped.at(missing), Skip::of(Skip::Kind::notFound));
  EXPECT_EQ(outcome.skipped.at(trashed), Skip::of(Skip::Kind::inTrash));
  EXPECT_EQ(outcome.skipped.at(locked), Skip::of(Skip::Kind::alreadyLocked));
  EXPECT_EQ(outcome.skipped.at(trashedLocked), Skip::of(Skip::Kind::alreadyLocked));
  EXPECT_EQ(outcome.skipped.at(busy), Skip::of(Skip::Kind::busy));
  EXPECT_EQ(outcome.inTrashCount(), 1u);
  // The missing note and the busy one. The trashed note has its own count, and the two that were
  // already locked are in neither.
  EXPECT_EQ(outcome.otherSkipCount(), 2u);
  for (const auto& id : {trashed, busy}) EXPECT_EQ(isLocked(id), 0);
  // The failed change was still announced; the notes classified before it were not.
  EXPECT_EQ(lockStateCalls_, 1);
  EXPECT_EQ(log.count(LogLevel::error, "lock of note " + busy + " failed: pendingEdits"), 1u);

  // Nothing asked for, nothing done; without the key nothing at all.
  auto empty = lockNotes({});
  ASSERT_TRUE(empty->finished);
  EXPECT_EQ(*empty->outcome, NoteLockOutcome{});
  // Without the key the call fails as a whole with an error, instead of giving a skip reason for
  // each note.
  env().vault().relock();
  auto revoked = lockNotes({trashed});
  ASSERT_TRUE(revoked->finished);
  EXPECT_EQ(kindOf<NotePrivacyError>(revoked->error), NotePrivacyError::Kind::accessRevoked);
  EXPECT_EQ(lockStateCalls_, 1);
}

TEST_F(PrivacyTest, EveryFailureMapsToOneReason) {
  auto lockError = [](NoteLockChangeError::Kind kind) {
    return std::make_exception_ptr(NoteLockChangeError(kind));
  };
  auto privacyError = [](NotePrivacyError::Kind kind) {
    return std::make_exception_ptr(NotePrivacyError(kind));
  };
  using LockKind = NoteLockChangeError::Kind;
  using PrivacyKind = NotePrivacyError::Kind;
  // Three different causes count as busy: unsaved text, pending edits and pending attachments.
  // Errors with no skip kind of their own become a failure that carries the error's name, or
  // "other" when the type is not known.
  const std::vector<std::pair<std::exception_ptr, Skip>> cases = {
      {lockError(LockKind::unsavedText), Skip::of(Skip::Kind::busy)},
      {privacyError(PrivacyKind::pendingEdits), Skip::of(Skip::Kind::busy)},
      {privacyError(PrivacyKind::pendingAttachments), Skip::of(Skip::Kind::busy)},
      {lockError(LockKind::notFound), Skip::of(Skip::Kind::notFound)},
      {lockError(LockKind::alreadyLocked), Skip::of(Skip::Kind::alreadyLocked)},
      {lockError(LockKind::inTrash), Skip::of(Skip::Kind::inTrash)},
      {lockError(LockKind::notLocked), Skip::failed("notLocked")},
      {privacyError(PrivacyKind::accessRevoked), Skip::failed("accessRevoked")},
      {std::make_exception_ptr(StoreError::noteNotFound("x")), Skip::failed("noteNotFound")},
      {diskFull(), Skip::failed("other")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(NoteLockOutcome::skipReason(cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST_F(PrivacyTest, RemovingALockRefusesWhatItCannotDoAndAlwaysDropsDecryptedAttachments) {
  const std::string plain = insert("plain");
  const std::string trashedLocked = lockedNote("locked in the trash");
  exec(env().database(), "UPDATE note SET location='trash' WHERE id=?", trashedLocked);
  struct Case {
    std::string id;
    NoteLockChangeError::Kind refusal;
  };
  for (const Case& c :
       {Case{plain, NoteLockChangeError::Kind::notLocked},
        Case{trashedLocked, NoteLockChangeError::Kind::inTrash},
        Case{"0190ffff-0000-7000-8000-000000000000", NoteLockChangeError::Kind::notFound}}) {
    // Filled again for each case, because the case before has emptied it. Even a refused removal
    // must drop the decrypted attachments.
    fillAttachmentMemory();
    const auto result = removeLock(c.id);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(kindOf<NoteLockChangeError>(*result), c.refusal) << c.id;
    expectAttachmentMemoryEmptied();
  }
  EXPECT_EQ(isLocked(trashedLocked), 1);
  EXPECT_EQ(lockStateCalls_, 0);

  // A locked note open in an editor comes back plain, its text whole.
  const std::string id = lockedNote("sealed");
  auto shown = editor();
  shown->show(id);
  // Typed into the keyed session and not saved yet. Removing the lock must commit these words
  // first, or the plain note would lose them.
  type(*shown->session(), " and edited");
  fillAttachmentMemory();
  const auto removed = removeLock(id);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, nullptr);
  expectAttachmentMemoryEmptied();
  EXPECT_EQ(isLocked(id), 0);
  EXPECT_EQ(storedText(id), "sealed and edited");
  EXPECT_EQ(lockStateCalls_, 1);
  ASSERT_NE(shown->session(), nullptr);
  EXPECT_FALSE(env().isKeyed(*shown->session()));
  EXPECT_EQ(env().keyedSessionCount(), 0u);

  // After a relock the missing key is the reason given, although this note is also in the trash.
  env().vault().relock();
  const auto revoked = removeLock(trashedLocked);
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(kindOf<NotePrivacyError>(*revoked), NotePrivacyError::Kind::accessRevoked);
}

TEST_F(PrivacyTest, ChangesDuringTheWaitAreTestedAgainAndTheOtherNotesGoOn) {
  enum class Elsewhere { nothing, deletes, rewrites };
  struct Case {
    const char* name;
    bool typeDuringWait;
    Elsewhere elsewhere;
    bool diskFullAfterWait;
    std::optional<Skip> expected;  // none: the note is locked
  };
  // Each case changes the note between the first commit and the lock. With nothing typed, the lock
  // itself finds the note gone. With words typed, the save fails first and the note is busy. A
  // rewrite elsewhere can be merged, so that note is locked after all.
  const Case cases[] = {
      {"deleted elsewhere", false, Elsewhere::deletes, false, Skip::failed("noteNotFound")},
      {"typed into, then deleted elsewhere", true, Elsewhere::deletes, false,
       Skip::of(Skip::Kind::busy)},
      {"typed into while the disk is full", true, Elsewhere::nothing, true,
       Skip::of(Skip::Kind::busy)},
      {"typed into while rewritten elsewhere", true, Elsewhere::rewrites, false, std::nullopt},
  };
  std::vector<std::string> copies;
  env().addConflictCopyObserver([&](const std::string& copyId) { copies.push_back(copyId); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = insert("open");
    const std::string other = insert("closed");
    auto shown = editor();
    shown->answersClearsAtOnce = false;
    shown->show(id);
    auto session = shown->session();
    // The count goes on over all cases, so each case compares with its own starting value.
    const int calls = lockStateCalls_;
    copies.clear();

    auto call = lockNotes({id, other});
    // The second note is open nowhere, but the call still waits for the page of the first before
    // it reports on either.
    ASSERT_FALSE(call->finished);
    // Goes into the old session after its editor was detached and its text committed. A lock that
    // did not save again after the wait would lose these words.
    if (c.typeDuringWait) type(*session, " late words");
    // A second connection to the same library, so the environment's own objects take no part in
    // the change.
    AppDatabase elsewhere = AppDatabase::openExisting(paths_.databaseURL());
    if (c.elsewhere == Elsewhere::deletes) exec(elsewhere, "DELETE FROM note WHERE id=?", id);
    if (c.elsewhere == Elsewhere::rewrites) {
      const NoteStore store(elsewhere, nullptr, paths_);
      // Commits on the revision just read, so the write succeeds here and the conflict falls to
      // the open session, which still builds on the older one.
      store.commitText(id, "rewritten elsewhere", *store.revision(id), clock_.now(), false);
    }
    if (c.diskFullAfterWait) {
      // Set only now, after the lock's first save went through, so it hits the second save, the
      // one after the wait.
      faults_->sessionFlushFault = [&](const std::string&) { return diskFull(); };
    }
    shown->answerClears();
    // Cleared before the checks, or the failure would spoil the saves of the next case.
    faults_->sessionFlushFault = nullptr;

    ASSERT_TRUE(call->finished);
    if (c.expected) {
      EXPECT_EQ(call->outcome->skipped.at(id), *c.expected);
      EXPECT_EQ(call->outcome->locked, std::vector<std::string>{other});
    } else {
      EXPECT_TRUE(call->outcome->skipped.empty());
      EXPECT_EQ(call->outcome->locked, (std::vector<std::string>{id, other}));
    }
    EXPECT_EQ(isLocked(other), 1);
    // The editor gets reopened whether the note was locked or skipped, so no page is left blank.
    EXPECT_EQ(shown->reopened, 1);
    if (c.expected == Skip::of(Skip::Kind::busy)) {
      // The words are still in the open session, to be saved or kept as a new note.
      ASSERT_NE(env().existingSession(id), nullptr);
      EXPECT_EQ(env().existingSession(id)->text(), "open late words");
      EXPECT_EQ(lockStateCalls_, calls + 1) << "only the other note was changed";
    }
    // Only where the row still exists: for a deleted note isLocked gives -1, not 0.
    if (c.elsewhere == Elsewhere::nothing) {
      EXPECT_EQ(isLocked(id), 0);
    }
    if (c.elsewhere == Elsewhere::rewrites) {
      // The session's merge keeps the words in the note, now locked, and the other text in a
      // conflict copy.
      EXPECT_EQ(isLocked(id), 1);
      EXPECT_EQ(readableText(id), "open late words");
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(storedText(copies[0]), "rewritten elsewhere");
    }
    env().closeSessionsOfDeletedNotes();
    if (c.elsewhere == Elsewhere::deletes) {
      // A library with a notes password recreates no deleted note in plain text: the words stay
      // in the open session, and only a session with nothing unsaved is closed.
      const auto kept = env().existingSession(id);
      if (c.typeDuringWait) {
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->text(), "open late words");
      } else {
        EXPECT_EQ(kept, nullptr);
      }
      EXPECT_TRUE(copies.empty());
    }
  }
}

TEST_F(PrivacyTest, LockingANoteReplacesTheBackupsThatHoldItsPlainText) {
  const std::string first = insert("first secret");
  const std::string second = insert("second secret");
  const std::string draft = insert("draft");
  const BackupPackage backups(LibraryBackup{env().database(), paths_});
  // Written while all three notes are plain, so this file holds the text that locking has to get
  // rid of.
  const fs::path plain = backups.createRolling();
  auto holdsPlainText = [&](const std::string& id) {
    return backups.library.holdsNotePlaintext(id);
  };
  // A row stays in this table for as long as a lock still has cleaning up to do, so 0 means that
  // the lock is complete.
  auto pendingTransitions = [&] {
    return scalar<std::int64_t>(env().database(), "SELECT COUNT(*) FROM privacy_transition");
  };
  ASSERT_TRUE(holdsPlainText(first));

  auto call = lockNotes({first});
  ASSERT_TRUE(call->finished);
  EXPECT_EQ(call->outcome->locked, std::vector<std::string>{first});
  EXPECT_TRUE(call->outcome->skipped.empty());
  EXPECT_EQ(isLocked(first), 1);
  EXPECT_EQ(pendingTransitions(), 0);
  EXPECT_FALSE(holdsPlainText(first));
  EXPECT_FALSE(fs::exists(plain));
  const std::vector<LocalLibraryBackup> replaced = backups.library.localBackups();
  // The old backup was replaced, not just deleted: one remains, and it still covers the notes that
  // are not locked.
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_TRUE(holdsPlainText(second)) << "the new backup holds the notes still plain";

  // Edits not committed yet keep every backup from being written: the note is locked all the
  // same, and the vault's clean-up after the next relock finishes the rest.
  auto drafting = env().openSession(draft);
  type(*drafting, " typed");
  auto waiting = lockNotes({second});
  ASSERT_TRUE(waiting->finished);
  EXPECT_EQ(waiting->outcome->locked, std::vector<std::string>{second});
  EXPECT_TRUE(waiting->outcome->skipped.empty());
  EXPECT_EQ(isLocked(second), 1);
  EXPECT_EQ(pendingTransitions(), 1);
  EXPECT_TRUE(holdsPlainText(second));

  // Commits the draft that held the backup back. The relock then starts the clean-up, and the loop
  // has to run for it to finish.
  ASSERT_TRUE(env().flushNote(draft));
  env().vault().relock();
  runUntilIdle();
  EXPECT_EQ(env().vault().cleanupState(), NoteVault::CleanupState{});
  EXPECT_EQ(pendingTransitions(), 0);
  EXPECT_FALSE(holdsPlainText(second));
  const std::vector<LocalLibraryBackup> latest = backups.library.localBackups();
  ASSERT_EQ(latest.size(), 1u);
  // A different file from the first replacement, which still held the second note's text.
  EXPECT_NE(latest[0].url, replaced[0].url);
}

// A lock left waiting at quit on a backup that holds its note's text: the launch replaces that
// backup and finishes the lock, rather than leaving the text there and the note unopenable until
// some later relock.
TEST_F(PrivacyTest, TheLaunchFinishesALockWaitingOnABackupThatHoldsItsText) {
  const std::string secret = insert("the door code is 4711");
  const std::string draft = insert("draft");
  const BackupPackage backups(LibraryBackup{env().database(), paths_});
  backups.createRolling();
  {
    // The unsaved draft keeps a new backup from being written, so the lock succeeds but its
    // clean-up stays open. The draft is saved before the scope ends, which leaves the waiting lock
    // as the one thing for the next launch.
    auto drafting = env().openSession(draft);
    type(*drafting, " typed");
    auto call = lockNotes({secret});
    ASSERT_TRUE(call->finished);
    ASSERT_EQ(call->outcome->locked, std::vector<std::string>{secret});
    ASSERT_TRUE(env().flushNote(draft));
  }
  ASSERT_EQ(scalar<std::int64_t>(env().database(), "SELECT COUNT(*) FROM privacy_transition"), 1);
  ASSERT_TRUE(backups.library.holdsNotePlaintext(secret));

  // Destroyed before the new one is built, as at a real quit. Assigning directly would open the
  // library a second time while the first environment still had it.
  environment_.reset();
  AppEnvironment::Inputs in = inputs(false);
  in.authenticator = std::make_shared<YesAuthenticator>();
  in.shareContainer = shareContainer_;
  in.appearanceSource = appearance_;
  environment_ = std::make_unique<AppEnvironment>(in);
  // The checks below come before unlock(), so finishing the waiting lock must not need the
  // password.
  runUntilIdle();
  EXPECT_EQ(env().vault().cleanupState(), NoteVault::CleanupState{});
  EXPECT_EQ(scalar<std::int64_t>(env().database(), "SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_FALSE(backups.library.holdsNotePlaintext(secret));
  EXPECT_EQ(backups.library.localBackups().size(), 1u) << "the backup that replaced it";
  unlock();
  EXPECT_EQ(readableText(secret), "the door code is 4711");
}

// ---- the vault and the application lock

TEST_F(PrivacyTest, ARelockSavesSealsAndClosesLockedNotesBeforeLockNowReturns) {
  const std::string id = lockedNote("locked");
  const std::string plain = insert("plain");
  auto first = editor();
  auto second = editor();
  auto plainEditor = editor();
  for (const auto& e : {first, second}) {
    e->answersClearsAtOnce = false;
    e->show(id);
  }
  plainEditor->show(plain);
  auto session = first->session();
  type(*session, " typed");
  fillAttachmentMemory();
  const int sweeps = env().reminders().sweeps;

  bool returned = false;
  // The key is gone as soon as this call returns, but the callback has to wait until no page shows
  // locked text any more.
  env().vault().lockNow([&] { returned = true; });
  EXPECT_EQ(env().vault().access(), nullptr);
  runUntilIdle();
  EXPECT_FALSE(returned) << "returned while pages still show locked text";
  for (const auto& e : {first, second}) {
    EXPECT_EQ(e->detached, 1);
    EXPECT_EQ(e->reopened, 1);
    // Reopened without a session: the editor shows that the note is locked instead of its text.
    EXPECT_TRUE(e->shownLocked);
    EXPECT_EQ(e->session(), nullptr);
  }
  EXPECT_EQ(plainEditor->detached, 0);
  EXPECT_EQ(env().sessionCount(), 1u) << "only the plain note stays open";
  EXPECT_EQ(env().keyedSessionCount(), 0u);
  EXPECT_EQ(env().recorderCount(), 1u);
  EXPECT_EQ(session->textListenerCount(), 0u);
  expectAttachmentMemoryEmptied();
  // The typed words were saved and a last snapshot sealed before the key went away; afterwards
  // nothing could be sealed.
  EXPECT_EQ(sealedSnapshots(id), 1);
  EXPECT_EQ(env().reminders().sweeps, sweeps + 1);

  // The callback needs both answers, so one page that has cleared does not release it.
  first->answerClears();
  runUntilIdle();
  EXPECT_FALSE(returned);
  second->answerClears();
  runUntilIdle();
  EXPECT_TRUE(returned);

  unlock();
  EXPECT_EQ(readableText(id), "locked typed");

  // Nothing locked open: the relock only drops the decrypted attachments.
  fillAttachmentMemory();
  bool quietReturn = false;
  env().vault().lockNow([&] { quietReturn = true; });
  runUntilIdle();
  EXPECT_TRUE(quietReturn);
  expectAttachmentMemoryEmptied();
  // Still 1 from the first relock. Neither the unlock nor this second relock reopened the editor,
  // since it had no locked note open.
  EXPECT_EQ(first->reopened, 1);
  EXPECT_EQ(plainEditor->session(), env().existingSession(plain));
}

TEST_F(PrivacyTest, APageThatNeverAnswersHoldsTheWaitsOnlyUntilItsClearTimesOut) {
  const std::string id = insert("diary");
  auto silent = editor();
  silent->answersClearsAtOnce = false;
  silent->show(id);

  auto call = lockNotes({id});
  // One millisecond short of the limit, where the wait must still hold; the next step reaches the
  // limit exactly. Moving the clock runs nothing by itself, so the loop has to run after each
  // step.
  clock_.advance(silent->clearTimeout - std::chrono::milliseconds(1));
  runUntilIdle();
  EXPECT_FALSE(call->finished);
  EXPECT_EQ(isLocked(id), 0);
  clock_.advance(std::chrono::milliseconds(1));
  runUntilIdle();
  // The page that timed out was reset, so it shows nothing: the lock goes on as if it answered.
  ASSERT_TRUE(call->finished);
  EXPECT_EQ(silent->clearsTimedOut, 1);
  EXPECT_EQ(call->outcome->locked, std::vector<std::string>{id});
  EXPECT_EQ(isLocked(id), 1);
  ASSERT_NE(silent->session(), nullptr);
  EXPECT_TRUE(env().isKeyed(*silent->session()));

  // The same limit applies to a relock: the editor already shows the locked state, but the
  // callback waits for the page's answer or its timeout.
  bool returned = false;
  env().vault().lockNow([&] { returned = true; });
  runUntilIdle();
  EXPECT_TRUE(silent->shownLocked);
  EXPECT_FALSE(returned);
  clock_.advance(silent->clearTimeout);
  runUntilIdle();
  EXPECT_TRUE(returned);
  EXPECT_EQ(silent->clearsTimedOut, 2);
  // A clear that timed out no longer counts as pending, so it cannot hold up a later wait.
  EXPECT_EQ(silent->pendingClears, 0);
}

TEST_F(PrivacyTest, LockingTheApplicationSavesEverythingAndDropsUntouchedCaptures) {
  const std::string plain = insert("plain");
  const std::string locked = lockedNote("locked");
  auto plainSession = env().openSession(plain);
  // Shown, so that flushing all sessions cannot close it: only the relock does.
  auto shown = editor();
  shown->show(locked);
  auto lockedSession = shown->session();
  type(*plainSession, " typed");
  type(*lockedSession, " typed");
  // Two captures that both start empty. Only the second gets text, and that decides which of them
  // survives the lock.
  const std::string untouched =
      env().store().createNote("", clock_.now(), CaptureSource::command).id;
  const std::string typedCapture =
      env().store().createNote("", clock_.now(), CaptureSource::command).id;
  type(*env().openSession(typedCapture), "a thought");
  // Puts both in the queue of captures waiting for a window by hand, so no window has to be
  // involved.
  inside().capturesAwaitingAWindow() = {untouched, typedCapture};
  inside().unrecordedOpens() = {untouched};
  // The application lock has to be switched on before lockNow can be tried.
  ASSERT_EQ(setAppLock(true), AppLock::EnableResult::enabled);

  env().appLock().lockNow();
  runUntilIdle();
  EXPECT_EQ(storedText(plain), "plain typed");
  EXPECT_EQ(env().vault().access(), nullptr);
  EXPECT_EQ(env().keyedSessionCount(), 0u);
  EXPECT_EQ(env().existingSession(locked), nullptr);
  EXPECT_EQ(shown->detached, 1);
  EXPECT_EQ(shown->session(), nullptr);
  EXPECT_TRUE(shown->shownLocked);
  EXPECT_EQ(lockedSession->textListenerCount(), 0u);
  auto location = [&](const std::string& id) {
    return scalar<std::string>(env().database(), "SELECT location FROM note WHERE id=?", id);
  };
  // An untouched capture goes to the trash, so empty notes do not pile up. The one with text stays
  // in the notes, and its words are saved.
  EXPECT_EQ(location(untouched), "trash");
  EXPECT_EQ(location(typedCapture), "notes");
  EXPECT_EQ(storedText(typedCapture), "a thought");
  EXPECT_TRUE(inside().capturesAwaitingAWindow().empty());
  EXPECT_TRUE(inside().unrecordedOpens().empty());
  unlock();
  EXPECT_EQ(readableText(locked), "locked typed");
}

TEST_F(PrivacyTest, SwitchingTheApplicationLockWithholdsTheRecentNotesList) {
  insert("a recent note");
  env().updateShareList(/*force=*/true);
  // The list lies outside the library in plain text, so while the application lock is on it must
  // not exist at all.
  const fs::path list = *shareContainer_ / "recent-notes.json";
  ASSERT_TRUE(fs::exists(list));
  // Taken after the setup, so the checks count only what the two switches do.
  const int scrubs = env().reminders().scrubs;

  EXPECT_EQ(setAppLock(true), AppLock::EnableResult::enabled);
  EXPECT_FALSE(fs::exists(list));
  EXPECT_EQ(env().reminders().scrubs, scrubs + 1);
  EXPECT_EQ(setAppLock(false), AppLock::EnableResult::disabled);
  // Switching the lock off writes the list again without another call to updateShareList.
  ASSERT_TRUE(fs::exists(list));
  EXPECT_NE(bytesOf(list).find("a recent note"), std::string::npos);
  EXPECT_EQ(env().reminders().scrubs, scrubs + 1) << "switching off scrubs nothing";
}

TEST_F(PrivacyTest, ALookChangeReachesEveryLiveEditorOnce) {
  auto first = editor();
  auto second = editor();
  {
    // Loses both references, the local one and the one in editors_, so the change below also has
    // to cope with an editor that registered and is gone.
    auto gone = editor();
    editors_.pop_back();
  }
  appearance_->appearance.dark = true;
  // Calling an empty function object would throw, so the test first makes sure that the
  // environment has subscribed.
  ASSERT_TRUE(appearance_->changed);
  appearance_->changed();
  for (const auto& e : {first, second}) {
    ASSERT_EQ(e->looks.size(), 1u);
    EXPECT_EQ(e->looks[0].appearance, EditorAppearance::dark);
    EXPECT_EQ(e->looks[0], env().appearance().editorLook());
  }
  appearance_->changed();  // the same look again reaches nobody
  EXPECT_EQ(first->looks.size(), 1u);
}

}  // namespace
}  // namespace kivo::test
