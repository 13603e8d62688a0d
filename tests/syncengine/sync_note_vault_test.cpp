/*
 * Exercises how a notes password and the locks made under it travel between libraries that share
 * one account through a test service. Usually one library sets the password and runs its engine, a
 * second takes the envelope in by a run or by a fetch followed by an install, and the checks then
 * read the SQLite tables directly. The lock tests follow a privacy_transition row from the refused
 * lock, through passes that cannot finish it, to the pass that does. Two tests need no service:
 * one installs a hand-built vault into prepared databases, the other hands exceptions straight to
 * the watch.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/unwritable_folder.h"
#include "attachments/attachment_store.h"
#include "backup/backup_error.h"
#include "backuppackage/backup_package.h"
#include "crypto/crypto_envelope.h"
#include "crypto/note_cipher.h"
#include "crypto/note_privacy_error.h"
#include "db/database_error.h"
#include "db/note_privacy.h"
#include "db/vault_intake_locked_notes_mismatch.h"
#include "engine_fixture.h"
#include "privacy/locked_note_access.h"
#include "store/note_rows.h"
#include "sync/sync_queue_error.h"
#include "syncapply/unfinished_transition_watch.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

constexpr const char* kPassword = "correct horse";

// A fixed base keeps the tests independent of the clock; a larger argument is a later time, so
// at(3) falls three seconds after at(0).
Timestamp at(std::int64_t seconds) {
  return Timestamp(std::chrono::seconds(1'765'000'000 + seconds));
}

// The envelope another device published: opened by the remote library, taken in by a fresh one.
TEST(SyncNoteVault, AFreshLibraryTakesInTheAccountsEnvelope) {
  SyncTestService service;
  EngineAccount account(service);
  TempDir temp;
  EngineLibrary a(service, account.join(temp.path() / "A"));
  EngineLibrary b(service, account.join(temp.path() / "B"));
  EXPECT_TRUE(b.engine->remoteNoteVaultMissing());
  // With nothing published, adoption answers false. A wrong password for a published envelope
  // throws instead, so the two cases stay distinct.
  EXPECT_FALSE(b.engine->adoptNoteVault(kPassword));

  NotePrivacy(a.store).setPassword(kPassword);
  // Setting the password changes only library a; this run is what makes the envelope visible to b.
  a.engine->run();

  EXPECT_FALSE(b.engine->remoteNoteVaultMissing());
  EXPECT_ANY_THROW(b.engine->pendingNoteVault("wrong password"));
  const auto vault = b.engine->pendingNoteVault(kPassword);
  ASSERT_TRUE(vault.has_value());
  EXPECT_EQ(vault->entity.mutation.entityType, SyncEntityType::keyBundle);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_inbox"), 0) << "the fetch stores nothing";
  EXPECT_EQ(b.count("SELECT sequence FROM sync_cursor WHERE id=1"), 0);

  // Fetch and install are separate steps: everything the install needs travels in the vault value,
  // since the inbox and the cursor were left untouched.
  ASSERT_TRUE(b.engine->installNoteVault(*vault));
  EXPECT_EQ(b.rows("SELECT envelope FROM crypto_envelope WHERE id=1"),
            (std::vector<std::string>{vault->bytes}));
  // The applying flag must be back at 0 once the install ends; the table of cases further down
  // checks the same after a refusal.
  EXPECT_EQ(b.count("SELECT applying FROM sync_control WHERE id=1"), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_dirty WHERE entityType='keyBundle'"), 0)
      << "taken in, not a change of this library";
  EXPECT_NE(NotePrivacy(b.store).unlock(kPassword), nullptr);

  // A second install finds the envelope there.
  const auto again = errorOf<SyncQueueError>([&] { b.engine->installNoteVault(*vault); });
  // An envelope already in place is an error, not a false: false is the answer for a library whose
  // cursor has passed the vault.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind(), SyncQueueError::Kind::snapshotUnavailable);
  EXPECT_EQ(b.rows("SELECT envelope FROM crypto_envelope WHERE id=1"),
            (std::vector<std::string>{vault->bytes}));
}

// A library's notes password that came by sync stays marked as such, in the database, until a
// password typed here opens it; one set here never is, and one changed elsewhere is again.
TEST(SyncNoteVault, APasswordThatCameBySyncIsMarkedUntilItIsTypedHere) {
  SyncTestService service;
  EngineAccount account(service);
  TempDir temp;
  EngineLibrary a(service, account.join(temp.path() / "A"));
  EngineLibrary b(service, account.join(temp.path() / "B"));
  EngineLibrary c(service, account.join(temp.path() / "C"));
  NotePrivacy(a.store).setPassword(kPassword);
  a.engine->run();
  const auto arrived = [](EngineLibrary& library) {
    // Read from the file anew: what a relaunch finds.
    return AppDatabase(library.paths.databaseURL()).read([](Connection& connection) {
      return NotePrivacy::passwordArrivedBySync(connection);
    });
  };
  EXPECT_FALSE(arrived(a)) << "set here";

  // The two libraries take the envelope by different routes: b through an ordinary run that is
  // given no password, c through a fetch and an install.
  b.engine->run();
  ASSERT_EQ(b.count("SELECT COUNT(*) FROM crypto_envelope"), 1);
  const auto vault = c.engine->pendingNoteVault(kPassword);
  // The fetch is given the right password, yet c must still count as marked below: opening the
  // fetched vault does not clear the mark, unlocking the library does.
  ASSERT_TRUE(vault && c.engine->installNoteVault(*vault));
  for (EngineLibrary* taken : {&b, &c}) {
    EXPECT_TRUE(arrived(*taken)) << taken->spec.root;
    EXPECT_ANY_THROW(NotePrivacy(taken->store).unlock("wrong password"));
    EXPECT_TRUE(arrived(*taken)) << "a wrong password is not this device's";
  }
  // Only b is unlocked. The mark of c stays set, so that the password change at the end is what
  // clears it.
  ASSERT_NE(NotePrivacy(b.store).unlock(kPassword), nullptr);
  EXPECT_FALSE(arrived(b));

  // The run of a has to come before that of b, which otherwise finds no new envelope. The mark of
  // b was just seen cleared, so finding it set afterwards shows that the new envelope set it
  // again.
  NotePrivacy(a.store).changePassword(kPassword, "another horse");
  a.engine->run();
  b.engine->run();
  EXPECT_TRUE(arrived(b)) << "the new password was never typed here";
  // c has not run since its install, so the first password still opens its envelope although a has
  // moved on.
  NotePrivacy(c.store).changePassword(kPassword, "a third horse");
  EXPECT_FALSE(arrived(c)) << "changed here";
}

// A note of library A locked while a rolling backup held its text: the lock waits for that
// backup to be replaced.
class SyncNoteVaultLock : public ::testing::Test {
 protected:
  // The order matters: the note is synced and then copied into the backup while its text is open,
  // and only then locked. Locked before the backup, it would leave no plaintext copy to wait for.
  void SetUp() override {
    NotePrivacy(a.store).setPassword(kPassword);
    access = NotePrivacy(a.store).unlock(kPassword);
    ASSERT_NE(access, nullptr);
    id = a.store.createNote("Secret\n\nThe door code is 4711.", at(0)).id;
    a.engine->run(access);
    older = backups.createRolling();
    // The throw does not mean the lock was dropped: it stays recorded as a privacy_transition row,
    // which is the state the tests start from.
    EXPECT_THROW(access->lockNote(id), NotePrivacyError);
  }
  // Members are built in the order they are declared, and each later one uses earlier ones:
  // account needs service, a needs account and temp, backups needs a. Moving one up would use a
  // member before it exists.
  SyncTestService service;
  EngineAccount account{service};
  TempDir temp;
  EngineLibrary a{service, account.join(temp.path() / "A")};
  // The decltype operand is never evaluated, so this only names the type that unlock returns; the
  // pointer is filled in SetUp.
  decltype(NotePrivacy(a.store).unlock(kPassword)) access;
  std::string id;
  const BackupPackage backups{LibraryBackup{a.db, a.paths}, temp.path()};
  std::filesystem::path older;
};

// A lock made here while a backup held the note's text waits for that backup to be replaced.
// A pass does that first: it neither fails on the lock nor leaves the text in the backup.
TEST_F(SyncNoteVaultLock, APassFinishesALockWaitingOnABackupOfItsText) {
  ASSERT_EQ(a.count("SELECT COUNT(*) FROM privacy_transition"), 1);

  // One pass does the whole sequence: it replaces the backup, completes the lock and pushes the
  // locked note. Hence the transition row, the old backup file and the dirty rows are all gone
  // after it.
  EXPECT_NO_THROW(a.engine->run(access));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_FALSE(backups.library.holdsNotePlaintext(id));
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_dirty"), 0) << "the locked note went out";
}

// Edits of another note not yet saved keep the backup holding a locking note's text from being
// replaced. That costs the locking note alone: the passes meanwhile apply and push the rest,
// nothing of the note leaves, a wait that outlasts a pass is told, and the pass after the edits
// are saved finishes the lock.
TEST(SyncNoteVault, ALockWaitingOnABackupCostsItsNoteAloneUntilALaterPassFinishesIt) {
  SyncTestService service;
  EngineAccount account(service);
  TempDir temp;
  EngineLibrary a(service, account.join(temp.path() / "A"));
  EngineLibrary b(service, account.join(temp.path() / "B"));
  NotePrivacy(a.store).setPassword(kPassword);
  const auto access = NotePrivacy(a.store).unlock(kPassword);
  ASSERT_NE(access, nullptr);
  const std::string secret = a.store.createNote("Secret\n\nThe door code is 4711.", at(0)).id;
  const Note other = a.store.createNote("Groceries", at(1));
  const std::string draft = a.store.createNote("Draft", at(2)).id;
  a.engine->run(access);
  ASSERT_TRUE(b.engine->adoptNoteVault(kPassword));
  b.engine->run();
  const auto textAtB = [&](const std::string& id) {
    return scalar<std::string>(b.db, "SELECT text FROM note WHERE id=?", id).value_or("<none>");
  };
  const auto pendingAtA = [&] { return a.count("SELECT COUNT(*) FROM privacy_transition"); };
  ASSERT_EQ(textAtB(secret), "Secret\n\nThe door code is 4711.");

  const BackupPackage backups(LibraryBackup{a.db, a.paths}, temp.path());
  const std::filesystem::path older = backups.createRolling();
  // The unsaved edits belong to a third note, neither the one being locked nor the one edited
  // below. The presence of this file is what holds the backup back, and removing it later is what
  // lets the lock finish.
  const std::filesystem::path journal = a.paths.journalURL() / (draft + ".jsonl");
  std::filesystem::create_directories(journal.parent_path());
  putBytes(journal, "{\"edit\":\"not yet saved\"}\n");
  EXPECT_THROW(access->lockNote(secret), NotePrivacyError);
  ASSERT_EQ(pendingAtA(), 1);

  // Both changes are made before the first pass, so that it has an edit to push and a note to pull
  // while the lock waits.
  a.store.commitText(other.id, "Groceries\n\nMilk", other.revision, at(3), false);
  const std::string fromB = b.store.createNote("From B", at(4)).id;
  b.engine->run();

  // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own; a
  // variable declared there would be out of reach below.
  SyncRunSummary first;
  ASSERT_NO_THROW(first = a.engine->run(access));
  EXPECT_EQ(scalar<std::string>(a.db, "SELECT text FROM note WHERE id=?", fromB), "From B")
      << "the other computer's note is applied";
  EXPECT_TRUE(first.unfinishedTransitions.empty()) << "a wait of one pass is not told";
  EXPECT_EQ(pendingAtA(), 1);
  EXPECT_TRUE(backups.library.holdsNotePlaintext(secret));

  // The second pass in a row to meet the same wait is the first to report it. The entry names the
  // note being locked, not the draft whose edits cause the wait.
  const SyncRunSummary second = a.engine->run(access);
  EXPECT_EQ(second.unfinishedTransitions,
            (std::vector<SyncUnfinishedTransition>{
                {secret, true, SyncUnfinishedTransition::Cause::unsavedEdits}}));
  b.engine->run();
  EXPECT_EQ(textAtB(other.id), "Groceries\n\nMilk") << "this computer's other edit went out";
  EXPECT_EQ(textAtB(secret), "Secret\n\nThe door code is 4711.")
      << "nothing of the waiting note left";
  // The lock state is held back along with the text, so b still sees an ordinary open note.
  EXPECT_EQ(scalar<std::int64_t>(b.db, "SELECT isLocked FROM note WHERE id=?", secret), 0);

  std::filesystem::remove(journal);
  const SyncRunSummary finished = a.engine->run(access);
  EXPECT_TRUE(finished.unfinishedTransitions.empty());
  EXPECT_EQ(pendingAtA(), 0);
  EXPECT_FALSE(backups.library.holdsNotePlaintext(secret));
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_dirty"), 0) << "the locked note went out";
  // b learns of the lock only through its own run, after a has pushed it.
  b.engine->run();
  EXPECT_EQ(scalar<std::int64_t>(b.db, "SELECT isLocked FROM note WHERE id=?", secret), 1);
}

// The install's checks on a library bound to the account, with a vault read elsewhere.
TEST(SyncNoteVault, InstallRefusesWhatWouldContradictTheLibrary) {
  const std::string accountId = "acct-vault";
  // One envelope and its key serve every case. The lowest iteration count keeps the key derivation
  // short, and no check here depends on its cost.
  auto [envelope, noteKey] = CryptoEnvelope::create(kPassword, CryptoEnvelope::minimumIterations);
  const SymmetricKey otherKey = SymmetricKey::random();

  // Each case ends in one of three ways: an answer, a mismatch count, or unavailable set. The
  // unopened count stands apart, as it can be above zero even when the install succeeds.
  struct Case {
    const char* name;
    std::function<void(Connection&)> setup;
    // Weighed against the library's sync_cursor: a library at sequence 41 answers false to a vault
    // at 40.
    std::int64_t vaultCursor;
    // true/false: the answer; nullopt: refused with the error checked below
    std::optional<bool> answer;
    std::optional<std::int64_t> mismatches;
    bool unavailable = false;
    std::int64_t unopened = 0;  // lockedNoteMismatchCount
  };
  // Notes under the other key come first: lockedNotes(2, 1) makes locked-0 and locked-1 that the
  // vault's key cannot open, and locked-2 that it can.
  auto lockedNotes = [&](int underOtherKey, int underNoteKey) {
    // The counts are copied because the returned function outlives this call; the keys are
    // referenced because they live until the test ends.
    return [=, &otherKey, &noteKey](Connection& c) {
      for (int i = 0; i < underOtherKey + underNoteKey; ++i) {
        const std::string id = "locked-" + std::to_string(i);
        const SymmetricKey& key = i < underOtherKey ? otherKey : noteKey;
        NoteRows::insertNote(c, id, "", at(0), std::nullopt);
        const std::string box = NoteCipher::seal("secret", key, id);
        c.execute("UPDATE note SET isLocked=1,encryptedPayload=? WHERE id=?",
                  Bytes(box.begin(), box.end()), id);
      }
    };
  };
  // Locked notes block the install only when none of them opens: with 0 of 3 it is refused with
  // count 3, with 1 of 3 it goes through and 2 are reported as unopened. A library without locked
  // notes passes.
  const std::vector<Case> cases = {
      {"nothing in the way", [](Connection&) {}, 40, true, std::nullopt, false, 0},
      {"library pulled past the vault",
       [](Connection& c) { c.execute("UPDATE sync_cursor SET sequence=41 WHERE id=1"); }, 40, false,
       std::nullopt, false, 0},
      {"no local locked note opens", lockedNotes(3, 0), 40, std::nullopt, 3, false, 3},
      {"one of three opens", lockedNotes(2, 1), 40, true, std::nullopt, false, 2},
      {"an envelope already there",
       [](Connection& c) {
         c.execute("INSERT INTO crypto_envelope(id,envelope) VALUES(1,x'7b7d')");
         // Leaves no dirty rows behind, so that the envelope itself is what causes the refusal.
         c.execute("DELETE FROM sync_dirty");
       },
       40, std::nullopt, std::nullopt, true, 0},
      {"a lock in progress",
       [](Connection& c) {
         NoteRows::insertNote(c, std::string("n1"), "x", at(0), std::nullopt);
         NotePrivacy::recordTransition("n1", true, {}, c);
       },
       40, std::nullopt, std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    AppPaths paths{temp.path() / "Library"};
    paths.createDirectories();
    AppDatabase db(paths.databaseURL());
    // The library is bound to the same account id that the vault carries, so a differing account
    // is not what decides any case.
    SyncQueue(db).enable(accountId);
    db.write([&](Connection& connection) { c.setup(connection); });
    // An absent envelope reads as an empty string, so one comparison covers both a library without
    // an envelope and one that must keep its own.
    const std::string before =
        scalar<std::string>(db, "SELECT hex(envelope) FROM crypto_envelope").value_or("");
    // The last two arguments are null, so the install and the mismatch count have to work without
    // them.
    SyncEngine engine(db, paths, accountId, SymmetricKey::random(), nullptr, nullptr);
    const SyncEntity entity{SyncMutation::make("m-key", SyncEntityType::keyBundle, "lock-vault", 0,
                                               false, "c2VhbGVk", std::nullopt, {}),
                            1, 40, 1'765'000'000'000};
    const SyncEngine::PendingNoteVault vault{entity, envelope.encode(), c.vaultCursor, accountId,
                                             noteKey};

    // All three results start unset and all are compared, so an exception where an answer was
    // expected fails the check on the answer. An error of another type leaves the loop and fails
    // the test.
    std::optional<bool> answer;
    std::optional<std::int64_t> mismatches;
    bool unavailable = false;
    try {
      answer = engine.installNoteVault(vault);
    } catch (const VaultIntakeLockedNotesMismatch& error) {
      mismatches = error.count();
    } catch (const SyncQueueError& error) {
      unavailable = error.kind() == SyncQueueError::Kind::snapshotUnavailable;
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(mismatches, c.mismatches);
    EXPECT_EQ(unavailable, c.unavailable);
    // Asked after the install attempt, so the count must hold whether the vault was taken in or
    // refused.
    EXPECT_EQ(engine.lockedNoteMismatchCount(vault), c.unopened);
    const std::string after =
        scalar<std::string>(db, "SELECT hex(envelope) FROM crypto_envelope").value_or("");
    // An empty optional does not equal true, so refusals by error and the plain false both take
    // the branch where nothing may have changed.
    if (c.answer == true) {
      const std::string bytes = vault.bytes;
      EXPECT_EQ(scalar<std::string>(db, "SELECT envelope FROM crypto_envelope WHERE id=1"), bytes);
    } else {
      EXPECT_EQ(after, before) << "nothing written";
    }
    EXPECT_EQ(scalar<std::int64_t>(db, "SELECT applying FROM sync_control WHERE id=1"), 0);
  }
}

// A locked version lists every picture row of its note, also those its text unlinks, and a
// device writes them undeleted. Once its notes are open there, a run deletes those its text
// does not link, as the device that locked the note did, and sends nothing for it.
TEST(SyncNoteVault, APulledLockedNoteDeletesThePictureRowsItsTextDoesNotLinkOnceItsNotesOpen) {
  SyncTestService service;
  EngineAccount account(service);
  TempDir temp;
  EngineLibrary a(service, account.join(temp.path() / "A"));
  EngineLibrary b(service, account.join(temp.path() / "B"));
  NotePrivacy(a.store).setPassword(kPassword);
  const auto access = NotePrivacy(a.store).unlock(kPassword);
  ASSERT_NE(access, nullptr);
  const std::string id = a.store.createNote("Trip", at(0)).id;
  const AttachmentStore pictures(a.paths, a.db);
  // The length has to match the literal: 8 leading bytes and the 4 of kept make 12, and with the 7
  // of dropped 15. A larger number would read past the literal. The different endings keep the two
  // contents distinct.
  const std::string kept =
      pictures.addData(std::string("\x89PNG\r\n\x1a\nkept", 12), "kept.png", id);
  const std::string dropped =
      pictures.addData(std::string("\x89PNG\r\n\x1a\ndropped", 15), "dropped.png", id);
  // The first commit links both pictures and the second removes one link, which leaves a with a
  // deleted row for it. The revision is read anew for each commit because the one before moved it.
  a.store.commitText(id, "Trip\n\n![](" + kept + ")\n![](" + dropped + ")", *a.store.revision(id),
                     at(1), false);
  a.store.commitText(id, "Trip\n\n![](" + kept + ")", *a.store.revision(id), at(2), false);
  // Locked before the first run, so the open text never reaches the service and b can get it only
  // by opening the locked version.
  access->lockNote(id);
  a.engine->run(access);
  // Sorted by id, so the rows of the two libraries compare equal whatever order they were written
  // in.
  const std::string marks = "SELECT id, deletedAt IS NULL FROM attachment ORDER BY id";
  ASSERT_EQ(a.count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 1);

  // This run is given no unlocked access, so it cannot tell which pictures the text links and
  // leaves both rows live.
  b.engine->run();
  ASSERT_EQ(b.count("SELECT COUNT(*) FROM note WHERE isLocked"), 1);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL"), 2)
      << "written without the key, as the version lists them";

  const auto opened = NotePrivacy(b.store).unlock(kPassword);
  ASSERT_NE(opened, nullptr);
  b.engine->run(opened);
  EXPECT_EQ(b.rows(marks.c_str()), a.rows(marks.c_str()));
  // Both tables are checked because a deletion treated as a local change could wait in either, and
  // would then go back to the account.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_dirty"), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(opened->note(id)->text, "Trip\n\n![](" + kept + ")");
}

// A lock whose backup the Backups folder refuses is told with that cause, not as work that
// reopening ends; once the folder can be written again, the next pass finishes it.
TEST_F(SyncNoteVaultLock, ALockTheBackupsFolderRefusesIsToldSoUntilTheFolderCanBeWritten) {
  {
    // The inner block bounds the refusal: the folder can be written again when this object is
    // destroyed, before the last run.
    UnwritableFolder refusing(a.paths.backupsURL());
    // Stops the test at once if the folder could not be made unwritable; otherwise the lock would
    // simply finish and the checks below would fail for an unrelated reason.
    ASSERT_TRUE(refusing.held());
    // The result of this pass is ignored, since a wait is told only from the second pass that
    // meets it.
    a.engine->run(access);
    EXPECT_EQ(a.engine->run(access).unfinishedTransitions,
              (std::vector<SyncUnfinishedTransition>{
                  {id, true, SyncUnfinishedTransition::Cause::backupsUnwritable}}));
    EXPECT_TRUE(backups.library.holdsNotePlaintext(id));
  }
  EXPECT_TRUE(a.engine->run(access).unfinishedTransitions.empty());
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_FALSE(backups.library.holdsNotePlaintext(id));
}

// Each error the writers report names its cause: a full disk wherever it is met, a refused
// file only where the backup of the note's text is what waits.
TEST(SyncNoteVault, AnUnfinishedLockOrUnlockIsToldByWhatTheWriterReported) {
  using Cause = SyncUnfinishedTransition::Cause;
  // The auto parameter keeps the concrete type of the error, so the stored exception can later be
  // caught as FileError, DatabaseError and so on.
  const auto error = [](auto e) { return std::make_exception_ptr(e); };
  // What the lock itself reports when a backup is in the way. It is the same for every backup
  // case, so the cause beside it has to decide what is told.
  const std::exception_ptr locked = error(NotePrivacyError(NotePrivacyError::Kind::pendingEdits));
  const std::filesystem::path backup = "/library/Backups/Kivo Notes.kivobackup";
  // The same error number can be told differently: EACCES on the backup gives backupsUnwritable,
  // on a note's own file workInProgress. Lack of space gives diskFull wherever it arises, whether
  // as ENOSPC, as an exceeded quota (EDQUOT) or as SQLITE_FULL.
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::exception_ptr cause;  // the same as error when no backup is what waits
    Cause told;
  } cases[] = {
      {"the backup on a full disk", locked, error(FileError("write", backup, ENOSPC)),
       Cause::diskFull},
      {"a note's own file on a full disk",
       error(FileError("write", "/library/x", EDQUOT)),
       {},
       Cause::diskFull},
      {"the database on a full disk",
       error(DatabaseError(SQLITE_FULL, "database or disk is full")),
       {},
       Cause::diskFull},
      {"a backup the folder refuses", locked, error(FileError("create", backup, EACCES)),
       Cause::backupsUnwritable},
      {"a backup on a read-only folder", locked,
       error(std::filesystem::filesystem_error(
           "create", backup, std::make_error_code(std::errc::read_only_file_system))),
       Cause::backupsUnwritable},
      {"a note's own file refused",
       error(FileError("open", "/library/x", EACCES)),
       {},
       Cause::workInProgress},
      {"edits not saved",
       error(BackupError(BackupError::Kind::pendingEdits)),
       {},
       Cause::unsavedEdits},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh watch, because the watch remembers earlier waits and a shared one
    // could tell n1 on the first call.
    UnfinishedTransitionWatch watch;
    // A case with an empty cause passes its error in both places.
    const std::vector<BackupPackage::UnfinishedTransition> unfinished = {
        {"n1", true, c.error, c.cause ? c.cause : c.error}};
    // The same list is noted twice: the first time nothing is told, even for a full disk, and the
    // second time the wait is told with its cause.
    EXPECT_TRUE(watch.note(unfinished).empty()) << c.name;
    EXPECT_EQ(watch.note(unfinished), (std::vector<SyncUnfinishedTransition>{{"n1", true, c.told}}))
        << c.name;
  }
}

}  // namespace
}  // namespace kivo::test
