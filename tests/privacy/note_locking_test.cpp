/*
 * Runs setting a password, locking, unlocking and finishing interrupted locks through one store
 * fixture, then checks the rows, the files and the privacy_transition entries they leave behind.
 * Two hooks shared by the whole process steer NotePrivacy: a pause that returns at once, and a
 * step hook that throws at a chosen step so a test can stop a lock midway and call the finish
 * functions afterwards. The locking tests go through an access with a random key and need no
 * password, while the password tests get their accesses from NotePrivacy itself. Where sync
 * matters, a test turns it on and empties sync_dirty just before the call under test, so the table
 * then holds that call's changes alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "attachments/attachment_files.h"
#include "attachments/batch_lock.h"
#include "crypto/chunked_cipher.h"
#include "crypto/crypto_error.h"
#include "db/note_privacy.h"
#include "db/note_snapshots.h"
#include "focus/capture_lock_guard.h"
#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/uuid_text.h"
#include "privacy/locked_note_access.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/store_fixture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

using Kind = NotePrivacyError::Kind;

// Serves as the note's row key, as the name of its attachments and recordings folders and as the
// stem of its journal files, so the paths built in the tests must keep using it.
constexpr const char* kNote = "0190a8c0-0000-7000-8000-000000000001";
// Several assertions hang on this text: the first line is the title, #work is the tag,
// quokkamarble is the rare word looked for in indexes and raw bytes, and a.png is linked while
// b.pdf is not.
constexpr const char* kText = "Shopping trip\nbring the quokkamarble along #work\n![a](a.png)\n";

// Gives attachmentTooLarge when the body raised no NotePrivacyError. No test here expects that
// kind, so a call that wrongly succeeds fails its comparison; a test that does expect it would
// need another fallback.
Kind kindOf(const std::function<void()>& body) {
  auto error = errorOf<NotePrivacyError>(body);
  return error ? error->kind() : Kind::attachmentTooLarge;
}

std::string fileText(const fs::path& path) { return bytesOf(path); }

// A missing file counts as not holding the text, so the check of the -wal file passes whether the
// log is gone or merely free of the word.
bool fileHolds(const fs::path& path, std::string_view needle) {
  return fs::exists(path) && bytesOf(path).find(needle) != std::string::npos;
}

// Throws at the step named by `crashStep`, as a process stopping there would.
std::string crashStep;
// Stays quiet until a test sets crashStep. It throws a runtime_error and not a NotePrivacyError,
// so the tests can tell a simulated stop from a refusal.
void crashAt(const char* step, const std::string&) {
  if (crashStep == step) throw std::runtime_error(std::string("stopped at ") + step);
}

// The privacy object, the access and the file helper all work on the one store, so what one of
// them leaves pending is seen by the others. Notes locked through access_ are sealed with its
// random key, which is unrelated to any password a test sets.
class NoteLockingTest : public StoreTest {
 protected:
  NoteLockingTest()
      : privacy_(store_),
        access_(
            std::make_shared<LockedNoteAccess>(store_, SymmetricKey::random(), CryptoEnvelope{})),
        files_(paths_, db_) {
    // Both hooks are static and so reach every NotePrivacy in the process, including the one an
    // access uses, not just privacy_.
    NotePrivacy::setLockPause([](std::chrono::milliseconds) {});
    NotePrivacy::setStepHook(crashAt);
  }
  // Static hooks and the global crashStep outlive the fixture object. Left set, they would stop or
  // alter locks in whichever test runs next in this process.
  ~NoteLockingTest() override {
    NotePrivacy::setStepHook(nullptr);
    NotePrivacy::setLockPause({});
    crashStep.clear();
  }

  fs::path folder() const { return paths_.attachmentsURL() / kNote; }

  // The note of the locking scenario: a.png has a row named "A.PNG", b.pdf has none.
  std::string addNoteWithFiles() {
    insert(kNote, kText);
    // Clears whatever rows the note has by now, so that the row inserted next, with its known id,
    // is the only one and b.pdf is left as a file without a row.
    exec("DELETE FROM attachment WHERE noteId = ?", kNote);
    // The name differs from the file on disk in letter case only, which lets a test see that the
    // row is matched to a.png and its id kept. The recognized text 'seen' is there for the lock to
    // wipe.
    exec(
        "INSERT INTO attachment(id, noteId, filename, filenameKey, createdAt, updatedAt, "
        "ocrState, ocrText) VALUES('0190a8c0-0000-7000-8000-0000000000aa', ?, 'A.PNG', 'a.png', "
        "'2026-01-01 00:00:00.000', '2026-01-01 00:00:00.000', 'done', 'seen')",
        kNote);
    putBytes(folder() / "a.png", "png bytes");
    putBytes(folder() / "b.pdf", "pdf bytes");
    return "0190a8c0-0000-7000-8000-0000000000aa";
  }

  // The note locked, its unlinked b.pdf then let go here with its file, as a merge of another
  // computer's version lets it go while the sealed text keeps it; returns b.pdf's id.
  std::string lockAndLetGoUnlinkedPicture() {
    addNoteWithFiles();
    access_->lockNote(kNote);
    // b.pdf got its row and id from the lock, so the id has to be looked up. The query finds one
    // row because the text links a.png, and only the unlinked picture is marked deleted.
    const std::string letGo = *scalar<std::string>(
        "SELECT id FROM attachment WHERE noteId = ? AND deletedAt IS NOT NULL", kNote);
    exec("DELETE FROM attachment WHERE id = ?", letGo);
    fs::remove(folder() / (letGo + ".mch"));
    return letGo;
  }

  // Binds kNote to the statement's single placeholder and dereferences the result, so the
  // statement needs exactly one ? and must return a row. It also reads plain integer columns such
  // as isLocked.
  std::int64_t count(const char* sql) { return *scalar<std::int64_t>(sql, kNote); }
  std::int64_t transitions() {
    return *scalar<std::int64_t>("SELECT COUNT(*) FROM privacy_transition");
  }
  bool stagingLeft() { return !namesIn(files_.stagingRoot()).empty(); }

  NotePrivacy privacy_;
  std::shared_ptr<LockedNoteAccess> access_;
  AttachmentFiles files_;
};

// ---- the password

TEST_F(NoteLockingTest, SetPasswordOnceAndChangeItOnlyWithTheOldOne) {
  // An empty password is turned down before any envelope is stored, so a proper one can still be
  // set afterwards.
  EXPECT_EQ(errorOf<CryptoError>([&] { privacy_.setPassword(""); })->kind(),
            CryptoError::Kind::emptyPassword);
  EXPECT_FALSE(privacy_.hasPassword());

  auto first = privacy_.setPassword("first");
  // Reads the row anew at each call; comparing the encoded text before and after shows that a
  // refused call wrote nothing.
  auto stored = [&] { return *scalar<std::string>("SELECT envelope FROM crypto_envelope"); };
  const std::string envelope = stored();
  EXPECT_EQ(kindOf([&] { privacy_.setPassword("second"); }), Kind::passwordAlreadySet);
  EXPECT_EQ(stored(), envelope);

  EXPECT_EQ(errorOf<CryptoError>([&] { privacy_.changePassword("wrong", "new"); })->kind(),
            CryptoError::Kind::wrongPassword);
  EXPECT_EQ(stored(), envelope);

  // A note locked under the old password opens with the same key afterwards.
  insert(kNote, kText);
  first->lockNote(kNote);
  privacy_.changePassword("first", "new");
  EXPECT_NE(stored(), envelope);
  // The access still carries the envelope from before the change, so it is refused until
  // refreshEnvelope gets the new password. The key wrapped inside has stayed the same, which is
  // why this same access can then read the note locked earlier.
  EXPECT_EQ(kindOf([&] { first->validateJournalDirectory(paths_.journalURL()); }),
            Kind::accessRevoked);
  first->refreshEnvelope("new");
  // Journal/./../Journal is another spelling of the same directory, so the check has to accept it
  // and must not compare the path as written.
  first->validateJournalDirectory(paths_.journalURL() / "." / ".." / "Journal");
  EXPECT_EQ(first->note(kNote)->text, kText);
  EXPECT_EQ(privacy_.unlock("new")->note(kNote)->text, kText);
  EXPECT_EQ(errorOf<CryptoError>([&] { privacy_.unlock("first"); })->kind(),
            CryptoError::Kind::wrongPassword);
}

TEST_F(NoteLockingTest, AnAccessRefusesOtherKeysOtherFoldersAndARevoke) {
  auto access = privacy_.setPassword("pw");
  // The last folder name is right and only the parent differs: matching the name Journal is not
  // enough.
  EXPECT_EQ(kindOf([&] { access->validateJournalDirectory(temp_.path() / "Other" / "Journal"); }),
            Kind::accessRevoked);

  // The password was reset and set again elsewhere: the new envelope wraps another key.
  const std::string other = CryptoEnvelope::create("other", 100'000).first.encode();
  exec("UPDATE crypto_envelope SET envelope = ? WHERE id = 1", Bytes(other.begin(), other.end()));
  // The password fits the stored envelope, but the key it unwraps is not the one this access
  // holds. Taking it would leave the access with a key that cannot open what it sealed before.
  EXPECT_EQ(kindOf([&] { access->refreshEnvelope("other"); }), Kind::accessRevoked);
  EXPECT_EQ(kindOf([&] { access->validateJournalDirectory(paths_.journalURL()); }),
            Kind::accessRevoked);

  const CryptoEnvelope stored = *privacy_.envelope();
  CryptoEnvelope changed = stored;
  // One extra iteration is enough to make the envelope differ from the stored one, and the refusal
  // comes although no note is locked yet.
  changed.iterations += 1;
  EXPECT_EQ(kindOf([&] { privacy_.unlockWithKey(SymmetricKey::random(), changed); }),
            Kind::accessRevoked);
  // Without locked notes any key of a matching envelope is taken; with one it must open it.
  privacy_.unlockWithKey(SymmetricKey::random(), stored);
  insert(kNote, kText);
  access_->lockNote(kNote);
  EXPECT_EQ(
      errorOf<CryptoError>([&] { privacy_.unlockWithKey(SymmetricKey::random(), stored); })->kind(),
      CryptoError::Kind::tampered);
  // The key is proved against a locked note and not against the envelope: this one passes although
  // the stored envelope was made for another key and never wrapped it.
  EXPECT_EQ(privacy_.unlockWithKey(access_->requireKey(), stored)->note(kNote)->text, kText);

  access_->revoke();
  EXPECT_EQ(kindOf([&] { access_->requireKey(); }), Kind::accessRevoked);
  EXPECT_EQ(kindOf([&] { access_->note(kNote); }), Kind::accessRevoked);
  // An id that names no note gets the same refusal, so the revoke is checked ahead of the lookup
  // and a revoked access does not tell which notes exist.
  EXPECT_EQ(kindOf([&] { access_->note("missing"); }), Kind::accessRevoked);
}

// ---- locking and removing the lock

TEST_F(NoteLockingTest, LockingLeavesNoPlainTraceAndRemovingTheLockBringsEverythingBack) {
  const std::string rowId = addNoteWithFiles();
  // Puts the rare word into the history too, so a lock that sealed only the current text would be
  // caught.
  db_.write([](Connection& c) {
    NoteSnapshots::insert(c, kNote, at(1), {"an older quokkamarble draft", {}});
  });
  access_->lockNote(kNote);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_snapshot WHERE noteId = ? AND text IS NULL"), 1);

  // Expects empty strings, not NULL: in SQLite a NULL in any of the three columns would turn the
  // whole concatenation into NULL. Two empty strings and the flag give '||1'.
  EXPECT_EQ(*scalar<std::string>("SELECT text || '|' || subtitle || '|' || isLocked FROM note "
                                 "WHERE id = ?",
                                 kNote),
            "||1");
  // The stored search content and both full-text indexes are checked one by one, because each
  // could keep the word after the note's own text is emptied.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_search_content WHERE noteId = ?"), 0);
  EXPECT_EQ(*scalar<std::int64_t>(
                "SELECT COUNT(*) FROM note_fts WHERE note_fts MATCH '\"quokkamarble\"'"),
            0);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note_fts_trigram WHERE note_fts_trigram "
                                  "MATCH '\"quokkamarble\"'"),
            0);
  auto names = namesIn(folder());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains(rowId + ".mch"));
  // Cutting four characters removes '.mch' and must leave a UUID, so neither a.png nor b.pdf can
  // be read from the folder's listing.
  for (const auto& name : names)
    EXPECT_TRUE(isUUIDText(name.substr(0, name.size() - 4)) && name.ends_with(".mch")) << name;
  // Two rows from a start of one: b.pdf had no row, and the lock made one for it so that its
  // sealed file has an id to be stored under.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE noteId = ? AND ocrState = 'locked' AND "
                  "filename = id || '.mch' AND ocrText IS NULL"),
            2);
  // The text still links a.png, so only b.pdf's row counts as deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE noteId = ? AND deletedAt IS NOT NULL"), 1);
  // The link to the work tag outlasts the lock, although the text that carried it is now empty in
  // the row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_tag nt JOIN tag t ON t.id = nt.tagId WHERE "
                  "nt.noteId = ? AND t.pathKey = 'work'"),
            1);
  EXPECT_EQ(transitions(), 0);
  EXPECT_FALSE(stagingLeft());
  // Searches the raw bytes because deleted text can linger in free pages or old log frames, where
  // no query would show it.
  EXPECT_FALSE(fileHolds(paths_.databaseURL(), "quokkamarble"));
  EXPECT_FALSE(fileHolds(fs::path(paths_.databaseURL().string() + "-wal"), "quokkamarble"));

  // Locking again changes nothing.
  const auto revision = this->revision(kNote);
  access_->lockNote(kNote);
  EXPECT_EQ(this->revision(kNote), revision);

  // A history row that no longer opens is dropped by the unlock, which goes on.
  exec("INSERT INTO note_snapshot VALUES ('bad', ?, '2026-01-01 00:00:00.000', NULL, x'00')",
       kNote);
  access_->removeLock(kNote);
  EXPECT_EQ(text(kNote), kText);
  EXPECT_EQ(
      *scalar<std::string>("SELECT group_concat(text) FROM note_snapshot WHERE noteId = ?", kNote),
      "an older quokkamarble draft");
  EXPECT_EQ(*scalar<std::string>("SELECT title FROM note WHERE id = ?", kNote), "Shopping trip");
  EXPECT_EQ(*scalar<std::int64_t>(
                "SELECT COUNT(*) FROM note_fts WHERE note_fts MATCH '\"quokkamarble\"'"),
            1);
  // b.pdf returns under its plain name although it was unlinked and its row marked deleted. That
  // name no longer stood in the row or the folder, so it had to be sealed with the note.
  EXPECT_EQ(namesIn(folder()), (std::set<std::string>{"a.png", "b.pdf"}));
  EXPECT_EQ(fileText(folder() / "a.png"), "png bytes");
  EXPECT_EQ(fileText(folder() / "b.pdf"), "pdf bytes");
  // The row went in as A.PNG and comes back as a.png, the name of the file on disk, still under
  // its first id.
  EXPECT_EQ(*scalar<std::string>("SELECT filename || '|' || filenameKey FROM attachment WHERE "
                                 "id = ?",
                                 rowId),
            "a.png|a.png");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE noteId = ? AND filename = 'b.pdf'"), 1);
  EXPECT_EQ(transitions(), 0);
}

// A picture removed with its file before the lock leaves only its row, let go: the lock drops it
// and sync sends its deletion, while one let go whose file is still there is sealed as before.
TEST_F(NoteLockingTest, LockingDropsARowWhosePictureWentWithItsFileAndSendsItsDeletion) {
  addNoteWithFiles();
  const std::string gone = "0190a8c0-0000-7000-8000-0000000000c1";
  const std::string kept = "0190a8c0-0000-7000-8000-0000000000c2";
  // Both rows are let go in the same way; the only difference is that d.png gets a file below and
  // c.png does not.
  for (const std::string& id : {gone, kept})
    exec(
        "INSERT INTO attachment(id, noteId, filename, filenameKey, createdAt, updatedAt, "
        "deletedAt, ocrState) VALUES(?1, ?2, ?3, ?3, '2026-01-01 00:00:00.000', "
        "'2026-01-01 00:00:00.000', '2026-01-02 00:00:00.000', 'done')",
        id, kNote, id == gone ? "c.png" : "d.png");
  putBytes(folder() / "d.png", "kept png bytes");
  // Sync is enabled only after the rows are in place and sync_dirty is emptied last, so the
  // entries read below come from the lock.
  exec("UPDATE sync_control SET enabled = 1, accountId = 'account-1' WHERE id = 1");
  exec("DELETE FROM sync_dirty");

  access_->lockNote(kNote);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM attachment WHERE id = ?", gone), 0);
  // Tombstone 1 is a deletion to send and 0 a change, so c1 must read 1 and c2 read 0. The inner
  // ORDER BY puts c1 first in the joined string.
  EXPECT_EQ(*scalar<std::string>(
                "SELECT group_concat(localId || ':' || tombstone) FROM (SELECT * FROM sync_dirty "
                "WHERE entityType = 'attachment' AND localId IN (?, ?) ORDER BY localId)",
                gone, kept),
            gone + ":1," + kept + ":0");
  EXPECT_EQ(
      *scalar<std::string>(
          "SELECT filename || '|' || (deletedAt IS NOT NULL) FROM attachment WHERE id = ?", kept),
      kept + ".mch|1");
  EXPECT_EQ(transitions(), 0);

  access_->removeLock(kNote);
  // d.png comes back as a file although its row was marked deleted before the lock, while c.png,
  // which had no file, is not brought back in any form.
  EXPECT_EQ(namesIn(folder()), (std::set<std::string>{"a.png", "b.pdf", "d.png"}));
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM attachment WHERE id = ?", gone), 0);
}

// A picture row that sync gave the locked note ahead of a version naming it: the unlock has no
// name or file for it, drops it and sends nothing of it, neither a change nor a deletion.
TEST_F(NoteLockingTest, RemovingTheLockDropsARowItsSealedTextDoesNotNameAndSendsNothingOfIt) {
  const std::string rowId = addNoteWithFiles();
  access_->lockNote(kNote);
  const std::string unnamed = "0190a8c0-0000-7000-8000-0000000000bb";
  exec("UPDATE sync_control SET enabled = 1, accountId = 'account-1' WHERE id = 1");
  // The row has the look of a locked one, a .mch name and the state 'locked'. Its key begins with
  // a slash, which no file name can contain, so it cannot clash with the key of a plain name.
  exec(
      "INSERT INTO attachment(id, noteId, filename, filenameKey, createdAt, updatedAt, ocrState) "
      "VALUES(?1, ?2, ?1 || '.mch', '/' || ?1, '2026-01-01 00:00:00.000', "
      "'2026-01-01 00:00:00.000', 'locked')",
      unnamed, kNote);
  putBytes(folder() / (unnamed + ".mch"), "MCH1 another computer's picture");
  // Emptied after the insert, so anything the insert itself queued for sync is not taken for the
  // work of the unlock.
  exec("DELETE FROM sync_dirty");

  access_->removeLock(kNote);
  EXPECT_EQ(text(kNote), kText);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM attachment WHERE id = ?", unnamed), 0);
  EXPECT_EQ(*scalar<std::int64_t>(
                "SELECT COUNT(*) FROM sync_dirty WHERE entityType = 'attachment' AND localId = ?",
                unnamed),
            0);
  // The unnamed row's file is gone as well: the folder holds just the two files the sealed text
  // names.
  EXPECT_EQ(namesIn(folder()), (std::set<std::string>{"a.png", "b.pdf"}));
  // The rows it names are open again and travel as this computer's change.
  EXPECT_EQ(*scalar<std::string>(
                "SELECT group_concat(a.filename || ':' || d.tombstone, ',') FROM (SELECT * FROM "
                "attachment ORDER BY filename) a JOIN sync_dirty d ON d.entityType = "
                "'attachment' AND d.localId = a.id WHERE a.noteId = ?",
                kNote),
            "a.png:0,b.pdf:0");
  EXPECT_EQ(*scalar<std::string>("SELECT filename FROM attachment WHERE id = ?", rowId), "a.png");
  EXPECT_EQ(transitions(), 0);
}

// A picture the sealed text keeps but no longer links, its row and file let go here as a merge of
// another computer's version lets them go: an edit of the note makes no row for it again, a
// deleted picture without a file that sync could neither send nor let go; an edit that links it
// again gives it back its row under its own id.
TEST_F(NoteLockingTest, AnEditOfALockedNoteMakesNoRowForAnUnlinkedPictureLetGoHere) {
  const std::string letGo = lockAndLetGoUnlinkedPicture();
  exec("UPDATE sync_control SET enabled = 1, accountId = 'account-1' WHERE id = 1");
  exec("DELETE FROM sync_dirty");
  // Table and column names cannot be bound as parameters and are joined into the statement; the id
  // is still bound.
  const auto rowsOf = [&](const char* table, const char* column) {
    const std::string sql =
        std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + " = ?";
    return *scalar<std::int64_t>(sql.c_str(), letGo);
  };

  // The new text goes on linking a.png and still leaves b.pdf out, so the one live row afterwards
  // is a.png's and nothing about b.pdf is queued for sync.
  access_->commitText(kNote, "Shopping trip\nbring it along today #work\n![a](a.png)\n",
                      revision(kNote), at(2));
  EXPECT_EQ(rowsOf("attachment", "id"), 0);
  EXPECT_EQ(rowsOf("sync_dirty", "localId"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE noteId = ? AND deletedAt IS NULL"), 1);

  // The row was deleted, so the id it returns under can only come from the sealed text. A new id
  // here would cut the picture off from the file other computers hold under the old one.
  access_->commitText(kNote, "Shopping trip\nbring it along #work\n![a](a.png)\n![b](b.pdf)\n",
                      revision(kNote), at(3));
  EXPECT_EQ(*scalar<std::string>("SELECT filename || '|' || (deletedAt IS NULL) FROM attachment "
                                 "WHERE id = ?",
                                 letGo),
            letGo + ".mch|1");
}

// Links no file can answer, a path or a name of dots, are no pictures of the note, as for an open
// note: an edit gives them no identifier and no row, and the note opens again with its text.
TEST_F(NoteLockingTest, AnEditOfALockedNoteLinkingAPathGivesItNoRowAndStaysReadable) {
  addNoteWithFiles();
  access_->lockNote(kNote);
  const std::int64_t rows = count("SELECT COUNT(*) FROM attachment WHERE noteId = ?");
  // Covers a plain slash, a slash hidden as %2F that appears once the link is decoded, and the
  // name of the parent folder.
  for (const char* link : {"![x](sub/c.png)", "![x](a%2Fc.png)", "![x](..)"}) {
    // Each edit starts from kText again, so the text holds one bad link at a time and a failure
    // points to that link.
    const std::string edited = std::string(kText) + link + "\n";
    access_->commitText(kNote, edited, revision(kNote), at(2));
    EXPECT_EQ(access_->note(kNote)->text, edited) << link;
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE noteId = ?"), rows) << link;
  }
}

// Writes of a locked note whose sealed text keeps an unlinked picture this computer let go with
// its file follow the rule an edit follows: a copy leaves it out instead of failing for want of
// its file, and an add makes no row for it again.
TEST_F(NoteLockingTest, WritesOfALockedNoteMakeNoRowForAnUnlinkedPictureLetGoHere) {
  struct Case {
    const char* name;
    std::function<std::string()> write;  // the id of the note written
    std::string rows;                    // its rows, each live (1) or deleted (0)
  };
  // The writes run in this order on one locked note. The add comes last because it changes that
  // note, while the two copies write to notes of their own.
  const std::vector<Case> cases = {
      {"a copy", [&] { return access_->copyNote(kNote, kText + std::string("x\n"), at(3)).id; },
       "1"},
      {"a conflict copy", [&] { return access_->conflictCopy(kNote, kText, at(3)).id; }, "1"},
      {"an add",
       [&] {
         // The text does not link c.png, so its row counts as deleted (0) beside the live row of
         // a.png (1), which gives '0,1' in sorted order. A row made again for b.pdf would add
         // another 0.
         EXPECT_EQ(access_->addAttachmentData("png bytes", "c.png", kNote), "c.png");
         return std::string(kNote);
       },
       "0,1"},
  };
  const std::string letGo = lockAndLetGoUnlinkedPicture();
  for (const Case& c : cases) {
    std::string written;
    // A throwing write leaves the id empty, and the row comparison below then fails too instead of
    // reading the previous case's note.
    EXPECT_NO_THROW(written = c.write()) << c.name;
    EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM attachment WHERE id = ?", letGo), 0)
        << c.name;
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(live) FROM (SELECT deletedAt IS NULL AS "
                                  "live FROM attachment WHERE noteId = ? ORDER BY live)",
                                  written),
              c.rows)
        << c.name;
  }
}

TEST_F(NoteLockingTest, AMissingEncryptedFileKeepsTheNoteLocked) {
  addNoteWithFiles();
  access_->lockNote(kNote);
  std::string pdfStored;
  // a.png's sealed file carries the id fixed in addNoteWithFiles, so the other name must be
  // b.pdf's.
  for (const auto& name : namesIn(folder()))
    if (!name.starts_with("0190a8c0-0000-7000-8000-0000000000aa")) pdfStored = name;
  fs::remove(folder() / pdfStored);

  auto error = errorOf<NotePrivacyError>([&] { access_->removeLock(kNote); });
  ASSERT_TRUE(error);
  // The error gives the plain name, though the row and the folder know only the .mch one, so the
  // user can be told which picture is missing.
  EXPECT_EQ(*error, NotePrivacyError::attachmentMissing("b.pdf"));
  // A failed unlock must change nothing: the note is still locked, its row shows no text, and
  // neither staged files nor a transition remain for a later run.
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id = ?"), 1);
  EXPECT_EQ(text(kNote), "");
  EXPECT_FALSE(stagingLeft());
  EXPECT_EQ(transitions(), 0);
}

TEST_F(NoteLockingTest, LockIsRefusedWhileTheNoteHasWorkInFlight) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Kind expected;
  };
  // An unreplayed journal refuses the lock even when it is empty, whereas a .jsonl file cut to
  // zero bytes lets it pass, as the capture test shows.
  const std::vector<Case> cases = {
      {"journal with edits",
       [this] { putBytes(paths_.journalURL() / (std::string(kNote) + ".jsonl"), "{}\n"); },
       Kind::pendingEdits},
      {"unreplayed journal",
       [this] { putBytes(paths_.journalURL() / (std::string(kNote) + ".jsonl.unreplayed"), ""); },
       Kind::pendingEdits},
      {"open session", [this] { store_.retention().retain(kNote); }, Kind::pendingEdits},
      {"staging batch",
       [this] {
         exec(
             "INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) VALUES "
             "('batch', ?, 0, '[]', '2026-01-01 00:00:00.000')",
             kNote);
       },
       Kind::pendingAttachments},
      {"transition pending",
       [this] { exec("INSERT INTO privacy_transition VALUES(?, 0, '[]')", kNote); },
       Kind::cleanupPending},
      {"link in the folder", [this] { fs::create_symlink("/etc/hostname", folder() / "c.txt"); },
       Kind::invalidPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_.path() / "Library" / "Journal");
    fs::create_directories(paths_.journalURL());
    exec("DELETE FROM note");
    exec("DELETE FROM staging_batch");
    fs::remove_all(folder());
    // The files are added before arrange runs, since the link case needs the attachments folder to
    // exist.
    addNoteWithFiles();
    c.arrange();
    EXPECT_EQ(kindOf([&] { access_->lockNote(kNote); }), c.expected);
    // A refusal has to come before anything is sealed or staged: the text and a.png are still
    // plain and the staging folder is empty.
    EXPECT_EQ(text(kNote), kText);
    EXPECT_TRUE(namesIn(folder()).contains("a.png"));
    EXPECT_FALSE(stagingLeft());
    // Retention lives in the store and not in the rows cleared above. Left held, it would make the
    // following cases fail with pendingEdits instead of their own kind.
    if (store_.retention().isRetained(kNote)) store_.retention().release(kNote);
  }
}

TEST_F(NoteLockingTest, ACaptureAndTheRemindersOfTheNoteAreDealtWithBeforeItLocks) {
  addNoteWithFiles();
  // Three reminders in different states: p10 has fired, p11 waits on a line of the text, and p12
  // waits without a line.
  exec(
      "INSERT INTO note_ping (id, noteId, anchorLine, anchorHash, fireAt, firedAt, createdAt) "
      "VALUES ('p10', ?1, 2, 'h10', '2026-01-01 10:00:00.000', '2026-01-01 10:00:01.000', "
      "'2026-01-01 00:00:00.000'), ('p11', ?1, 3, 'h11', '2026-01-01 11:00:00.000', NULL, "
      "'2026-01-01 00:00:00.000'), ('p12', ?1, NULL, NULL, '2026-01-01 12:00:00.000', NULL, "
      "'2026-01-01 00:00:00.000')",
      kNote);
  exec("INSERT INTO focus_hide VALUES ('todo:x', ?, '2026-01-02 00:00:00.000')", kNote);
  exec(
      "INSERT INTO notification_ledger VALUES ('n1', 'reminder', 'p11', ?, 'hash', "
      "'2026-01-01 00:00:00.000')",
      kNote);

  // A capture into the note that left edits in its journal refuses the lock; later locks retry
  // its handling without stopping the capture again, and pass once the journal is empty.
  const fs::path recording = paths_.recordingsURL() / kNote / "capture.m4a";
  fs::create_directories(recording.parent_path());
  putBytes(recording, "audio");
  const fs::path journal = paths_.journalURL() / (std::string(kNote) + ".jsonl");
  putBytes(journal, "{\"edit\":1}\n");
  int stops = 0;
  auto capture = CaptureLockGuard::create(kNote, recording, store_, false, [&] { ++stops; });
  // Marks the journal as written by this capture, so the lock meets a capture whose edits are
  // still unsaved.
  capture->performWhileActive([&] { capture->markJournalWritten(); });
  EXPECT_EQ(kindOf([&] { access_->lockNote(kNote); }), Kind::pendingEdits);
  EXPECT_EQ(kindOf([&] { access_->lockNote(kNote); }), Kind::pendingEdits);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(fs::exists(recording));
  // The refused locks have touched neither the recording nor the three reminders; both are cleaned
  // up only by a lock that goes through.
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_ping WHERE noteId = ?"), 3);

  // Cut to zero bytes and not removed: an empty journal file is no pending edit.
  fs::resize_file(journal, 0);
  access_->lockNote(kNote);
  capture->end();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(capture->isCleaned());
  EXPECT_FALSE(fs::exists(recording));
  // Only p11 is left, and without its line anchor, shown as '-'. The fired p10 is gone, and so is
  // p12, the later of the two that had not fired.
  EXPECT_EQ(*scalar<std::string>("SELECT group_concat(id || ':' || ifnull(anchorLine, '-')) FROM "
                                 "note_ping WHERE noteId = ?",
                                 kNote),
            "p11:-");
  EXPECT_EQ(count("SELECT COUNT(*) FROM focus_hide WHERE noteId = ?"), 0);
  // The ledger entry itself stays, but the hash made from the note's content is cleared.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_ledger WHERE noteId = ? AND contentHash IS "
                  "NULL"),
            1);
}

// ---- interrupted transitions

TEST_F(NoteLockingTest, ALockStoppedAfterItsCommitIsFinishedLater) {
  for (const char* step : {"afterCommit", "afterInstall", "beforeDelete"}) {
    SCOPED_TRACE(step);
    exec("DELETE FROM note");
    fs::remove_all(folder());
    addNoteWithFiles();
    crashStep = step;
    EXPECT_THROW(access_->lockNote(kNote), std::runtime_error);
    crashStep.clear();

    // All three steps lie behind the commit, so the note already counts as locked and the
    // transition row is what records the work still to do.
    EXPECT_EQ(transitions(), 1);
    EXPECT_EQ(count("SELECT isLocked FROM note WHERE id = ?"), 1);
    // While that row stands, a plain write through the store is refused; it would put readable
    // text back into a note whose cleanup is unfinished.
    EXPECT_EQ(
        kindOf([&] { store_.commitText(kNote, "plain again", revision(kNote), at(5), false); }),
        Kind::cleanupPending);

    // The launch order: the attachment repair, then the privacy cleanup.
    files_.recoverStaging();
    // From whichever step the lock stopped at, the finish has to reach the same end: no
    // transition, two sealed files and a text that opens with the key that locked it.
    privacy_.finishPendingTransitions();
    EXPECT_EQ(transitions(), 0);
    auto names = namesIn(folder());
    EXPECT_EQ(names.size(), 2u);
    for (const auto& name : names) EXPECT_TRUE(name.ends_with(".mch")) << name;
    EXPECT_EQ(access_->note(kNote)->text, kText);
  }
}

TEST_F(NoteLockingTest, FinishingWaitsForTheCleanupLockAndRefusesPlainEdits) {
  addNoteWithFiles();
  auto held = BatchLock::acquire(paths_.root / NotePrivacy::cleanupLockName, 1);
  ASSERT_TRUE(held);
  // The refusal comes after the commit: isLocked is 1 and a transition is kept. A caller that gets
  // cleanupPending must therefore not take the note for unlocked.
  EXPECT_EQ(kindOf([&] { access_->lockNote(kNote); }), Kind::cleanupPending);
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id = ?"), 1);
  EXPECT_EQ(transitions(), 1);
  EXPECT_EQ(kindOf([&] { privacy_.finishPendingTransitions(); }), Kind::cleanupPending);
  held->release();

  // A plain journal left beside the locked note stops the finish; a sealed one stays.
  const fs::path unreplayed = paths_.journalURL() / (std::string(kNote) + ".jsonl.unreplayed");
  const fs::path sealed = paths_.journalURL() / (std::string(kNote) + ".jsonl");
  const fs::path base = paths_.journalURL() / (std::string(kNote) + ".base");
  putBytes(unreplayed, "plain edit");
  putBytes(sealed, "MJE1:sealed");
  putBytes(base, "");
  // The finish stops at the plain journal and keeps the transition, since purging the file would
  // lose an edit nobody has replayed.
  EXPECT_EQ(kindOf([&] { privacy_.finishPendingTransitions(); }), Kind::pendingEdits);
  EXPECT_EQ(transitions(), 1);

  fs::remove(unreplayed);
  privacy_.finishPendingTransitions();
  EXPECT_EQ(transitions(), 0);
  EXPECT_TRUE(fs::exists(sealed));
  // The empty .base file is purged with the plain remnants, while the sealed journal beside it
  // must survive because it may hold edits of the locked note.
  EXPECT_FALSE(fs::exists(base));
  EXPECT_FALSE(fs::exists(folder() / "a.png"));
}

TEST_F(NoteLockingTest, ABackupHoldingThePlainTextKeepsTheTransition) {
  addNoteWithFiles();
  // The last column lists the notes this backup holds in plain form as a JSON array. As long as
  // the row names this note, the finish cannot complete.
  exec("INSERT INTO backup_catalog VALUES ('b1', 'backup-1.zip', '2026-01-01 00:00:00.000', ?)",
       nlohmann::json::array({kNote}).dump());
  EXPECT_EQ(kindOf([&] { access_->lockNote(kNote); }), Kind::cleanupPending);
  EXPECT_EQ(transitions(), 1);
  exec("DELETE FROM backup_catalog");
  privacy_.finishPendingTransitions();
  EXPECT_EQ(transitions(), 0);
}

TEST_F(NoteLockingTest, RowsWhoseNoteIdIsNoFileNameAreRefusedBeforeAnyFileWork) {
  // The sentinels lie where a bad id would lead. Joined to the attachments folder, '../x' reaches
  // x in the library root, and an empty id gives the attachments folder itself, with keep.txt in
  // it.
  putBytes(paths_.root / "x", "sentinel");
  putBytes(paths_.attachmentsURL() / "keep.txt", "kept");
  for (const char* id : {"../x", ""}) {
    SCOPED_TRACE(id);
    // Written as restore or sync would, without the store's id check.
    db_.write([&](Connection& c) {
      Note note;
      note.id = id;
      note.insert(c);
      c.execute("INSERT INTO privacy_transition VALUES(?, 1, '[]')", std::string(id));
    });
    EXPECT_EQ(kindOf([&] { privacy_.finishTransition(id); }), Kind::invalidPayload);
    EXPECT_EQ(kindOf([&] { privacy_.finishPendingTransitions(); }), Kind::invalidPayload);
    // The row is refused and not deleted, so the transition stays on record.
    EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM privacy_transition WHERE noteId = ?",
                                    std::string(id)),
              1);
    EXPECT_EQ(bytesOf(paths_.root / "x"), "sentinel");
    EXPECT_EQ(bytesOf(paths_.attachmentsURL() / "keep.txt"), "kept");
    exec("DELETE FROM note");
  }
}

TEST_F(NoteLockingTest, TheRetryingFinishTriesFiveTimesOnTheContinuousClock) {
  addNoteWithFiles();
  // Leaves one committed transition for the finish to work on; the cleanup lock taken below then
  // makes each try fail.
  crashStep = "afterCommit";
  EXPECT_THROW(access_->lockNote(kNote), std::runtime_error);
  crashStep.clear();
  files_.recoverStaging();
  auto held = BatchLock::acquire(paths_.root / NotePrivacy::cleanupLockName, 1);

  ManualClock clock;
  std::stop_source stop;
  std::atomic<int> outcome{-1};
  std::thread worker([&] {
    // The call blocks on the manual clock, so it needs a thread of its own while the test moves
    // time forward. The outcome starts at -1 to stand apart from the kind stored here.
    outcome = static_cast<int>(
        kindOf([&] { privacy_.finishPendingTransitionsRetrying(clock, stop.get_token()); }));
  });
  // Five tries have four waits between them, each of 200 ms: after 199 the wait must still be
  // scheduled, and one more ends it. That makes 800 ms in all, and no wait follows the fifth
  // failure, so join returns.
  for (int wait = 0; wait < 4; ++wait) {
    while (clock.scheduledCount() == 0) std::this_thread::yield();
    clock.advance(std::chrono::milliseconds(199));
    EXPECT_EQ(clock.scheduledCount(), 1u);
    clock.advance(std::chrono::milliseconds(1));
  }
  worker.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(Kind::cleanupPending));
  EXPECT_EQ(transitions(), 1);

  stop.request_stop();
  // With the stop already requested the call ends in Cancelled instead of scheduling a wait, which
  // would hang here because nothing advances the clock.
  EXPECT_THROW(privacy_.finishPendingTransitionsRetrying(clock, stop.get_token()), Cancelled);
  held->release();
  // Nobody moves the clock during this call, so it returns only if the first try succeeds now that
  // the lock is free.
  privacy_.finishPendingTransitionsRetrying(clock);
  EXPECT_EQ(transitions(), 0);
}

}  // namespace
}  // namespace kivo::test
