/*
 * Drives locked notes through an access object and an editing session against a real test store
 * and library folder. The tests act through the access and then look underneath it, at the raw
 * row, the opened payload, the attachment rows and the files on disk, to see what is sealed and
 * what stays readable. Copies, recovered text, attachments and history each get their own sealed
 * content. Refused or interrupted operations are checked for what they leave behind: rows,
 * revisions and staging entries. The step hook and the lock pause are process-wide, so the fixture
 * sets and clears them around each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "attachments/attachment_files.h"
#include "crypto/chunked_cipher.h"
#include "crypto/crypto_error.h"
#include "crypto/digest.h"
#include "db/note_privacy.h"
#include "db/store_error.h"
#include "foundation/clock.h"
#include "foundation/file_operation_error.h"
#include "foundation/main_executor.h"
#include "privacy/locked_note_access.h"
#include "privacy/locked_note_payload.h"
#include "session/note_session.h"
#include "store/import_records.h"
#include "test_support/error_of.h"
#include "test_support/file_bytes.h"
#include "test_support/locked_access.h"
#include "test_support/session_test_support.h"
#include "test_support/store_fixture.h"

namespace fs = std::filesystem;

namespace kivo::test {
namespace {

using Kind = NotePrivacyError::Kind;

constexpr const char* kNote = "0190a8c0-0000-7000-8000-000000000101";

// Throws at the step named by `stopStep`, as a process stopping there would.
std::string stopStep;
// A plain function with no captures, which is why the step to stop at is kept in a global.
void stopAt(const char* step, const std::string&) {
  if (stopStep == step) throw std::runtime_error(std::string("stopped at ") + step);
}

// Gives nullopt when no NotePrivacyError was thrown, so comparing the result with a kind fails the
// expectation cleanly instead of reading an error that is not there.
std::optional<Kind> privacyKind(const std::function<void()>& body) {
  auto error = errorOf<NotePrivacyError>(body);
  return error ? std::optional(error->kind()) : std::nullopt;
}

// Bytes in which every 32-byte run is unique, so a run found elsewhere came from here.
std::string noise(std::size_t size) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 random(28);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class LockedSessionTest : public StoreTest {
 protected:
  LockedSessionTest() : files_(paths_, db_) {
    // Replaces the pause taken around locking with nothing, so tests do not wait in real time.
    NotePrivacy::setLockPause([](std::chrono::milliseconds) {});
    NotePrivacy::setStepHook(stopAt);
    access_ = accessWithStoredEnvelope(store_);
  }
  // The hooks are static and would outlive this fixture. Left in place, they and a leftover stop
  // step would act on whichever test runs next in the process.
  ~LockedSessionTest() override {
    NotePrivacy::setStepHook(nullptr);
    NotePrivacy::setLockPause({});
    stopStep.clear();
  }

  // A locked note made as a user makes one: a plain note with its files, then locked.
  void lockedNote(const std::string& id, const std::string& text,
                  const std::map<std::string, std::string>& files = {}) {
    // The order matters: the files must lie in the note's folder under their visible names when
    // lockNote runs, because that call seals them and gives them stored names.
    insert(id, text);
    for (const auto& [name, bytes] : files) putBytes(folder(id) / name, bytes);
    access_->lockNote(id);
  }

  fs::path folder(const std::string& id = kNote) const { return paths_.attachmentsURL() / id; }
  // Reads the row as stored, so the text of a locked note is empty here; access_->note is the call
  // that opens it. The note must exist, since the result is dereferenced without a check.
  Note row(const std::string& id = kNote) {
    return *db_.read([&](Connection& c) { return Note::fetchOne(c, id); });
  }
  // Opens the payload directly from the row, which gives the tests the stored names and
  // identifiers that the access does not hand out.
  LockedNotePayload payload(const std::string& id = kNote) {
    return LockedNotePayload::open(row(id), access_->requireKey());
  }
  // Every file below the library folder, by path, with its bytes.
  std::map<std::string, std::string> libraryFiles() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(paths_.root)) {
      // Directories are skipped, so an empty folder left behind does not show in this map.
      if (entry.is_regular_file()) files[entry.path().string()] = bytesOf(entry.path());
    }
    return files;
  }

  AttachmentFiles files_;
  std::shared_ptr<LockedNoteAccess> access_;
};

// ---- text writes

TEST_F(LockedSessionTest, ASessionOnALockedNoteCommitsOnlySealedText) {
  lockedNote(kNote, "Old title\nbody\n");
  ManualClock clock;
  ManualMainExecutor main;
  auto options = sessionOptions(kNote, access_, paths_.journalURL(), clock, main);
  // The session is given the key in addition to the access.
  options.noteKey = access_->requireKey();
  auto session = NoteSession::open(std::move(options));

  // Positions and lengths in a change are counted in bytes of the text, and a change covers the
  // whole text, so the current length goes along with the insertion.
  const auto length = static_cast<std::int64_t>(session->text().size());
  session->apply("tx-1", session->revision(), insertAt(0, "New title\n#travel\n", length));
  // The edit is committed by this flush; the row is read only afterwards.
  session->flush();

  // Text and subtitle are joined with a bar, so "|" alone means that both columns are empty. The
  // subtitle would otherwise give away part of the body.
  EXPECT_EQ(*scalar<std::string>("SELECT text || '|' || subtitle FROM note WHERE id = ?", kNote),
            "|");
  EXPECT_EQ(access_->note(kNote)->text, "New title\n#travel\nOld title\nbody\n");
  // Title and tags are still derived from the new text and kept readable in the store.
  EXPECT_EQ(row().title, "New title");
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note_tag JOIN tag ON tag.id = tagId "
                                  "WHERE noteId = ? AND tag.pathKey = 'travel'",
                                  kNote),
            1);
  // Nothing of the text reached the search tables.
  EXPECT_EQ(
      *scalar<std::int64_t>("SELECT COUNT(*) FROM note_search_content WHERE noteId = ?", kNote), 0);
  session->close();
}

TEST_F(LockedSessionTest, CommitsRefuseStaleRevisionsAndKeepLinkedNamesByKey) {
  lockedNote(kNote, "Scan\n![](scan.pdf)\n", {{"scan.pdf", "pdf bytes"}});
  // Moves the revision on without touching the payload, so that 4 is a plausible but outdated
  // revision below.
  exec("UPDATE note SET revision = 5 WHERE id = ?", kNote);
  const Note before = row();

  // The error carries the revision the note really has, 5, not the one that was passed, and the
  // row must stay equal in all its fields.
  auto conflict = errorOf<StoreError>([&] { access_->commitText(kNote, "other", 4, at(9)); });
  ASSERT_TRUE(conflict);
  EXPECT_EQ(*conflict, StoreError::revisionConflict(5));
  EXPECT_EQ(row(), before);

  // Saves the link with other capitals and with carriage returns. The text keeps the new capitals
  // and loses the carriage returns.
  const Note committed = access_->commitText(kNote, "Scan\r\n![](Scan.PDF)\r\n", 5, at(10));
  EXPECT_EQ(committed.revision, 6);
  EXPECT_EQ(committed.text, "Scan\n![](Scan.PDF)\n");
  EXPECT_EQ(payload().text, "Scan\n![](Scan.PDF)\n");
  EXPECT_EQ(row().modifiedAt, at(10));
  // The same attachment whatever the case: no second identifier.
  EXPECT_EQ(payload().attachmentIDs->size(), 1u);

  // A link to a file that does not exist yet still gets an identifier and a live attachment row
  // named after it. Only the file itself is absent, as the check on the folder shows.
  const Note linked = access_->commitText(kNote, "Scan\n![](scan.pdf)\n![](new.png)\n", 6, at(11));
  const auto ids = *payload().attachmentIDs;
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(ids.contains("new.png"));
  const std::string stored = ids.at("new.png") + ".mch";
  EXPECT_EQ(*scalar<std::string>(
                "SELECT ocrState || '|' || IFNULL(deletedAt, 'live') FROM attachment WHERE "
                "noteId = ? AND filename = ?",
                kNote, stored),
            "locked|live");
  EXPECT_FALSE(fs::exists(folder() / stored));
  EXPECT_EQ(linked.revision, 7);
}

TEST_F(LockedSessionTest, CommitsRefuseNotesTheyCannotSeal) {
  lockedNote(kNote, "locked");
  insert("plain-note", "plain");
  // A transition row marks a lock change whose cleanup has not finished. While it is there, even a
  // commit with the right revision is refused.
  exec("INSERT INTO privacy_transition(noteId, targetLocked, filenames) VALUES(?, 1, '[]')", kNote);
  EXPECT_EQ(privacyKind([&] { access_->commitText(kNote, "x", row().revision, at(1)); }),
            Kind::cleanupPending);
  exec("DELETE FROM privacy_transition");
  // The revision is right here as well; the refusal comes from the note not being locked, and its
  // text stays as it was.
  EXPECT_EQ(privacyKind([&] { access_->commitText("plain-note", "x", 1, at(1)); }),
            Kind::invalidPayload);
  EXPECT_EQ(text("plain-note"), "plain");
  EXPECT_EQ(*errorOf<StoreError>([&] { access_->commitText("missing", "x", 1, at(1)); }),
            StoreError::noteNotFound("missing"));
}

// ---- copies

TEST_F(LockedSessionTest, CopiesGetTheirOwnSealedFiles) {
  lockedNote(kNote, "Trip #travel #work\n![](a.png)\n", {{"a.png", "png bytes"}});
  // Gives the source a state worth carrying over: pinned, archived, and pinned under both of its
  // tags. A conflict copy must take this over while a plain copy must not.
  exec(
      "UPDATE note SET isPinnedGlobal = 1, location = 'archive', archivedAt = createdAt WHERE id "
      "= ?",
      kNote);
  exec(
      "INSERT INTO note_pin(noteId, tagId) SELECT ?, id FROM tag WHERE pathKey IN ('travel', "
      "'work')",
      kNote);
  // Imported as exactly the text the copy keeps: the import link follows the copy.
  exec(
      "INSERT INTO external_ref(source, externalId, noteId, importedRevision, importedTextHash) "
      "VALUES('bear', 'B1', ?, 3, ?)",
      kNote, ExternalRef::textHash("Trip copy #travel\n![](a.png)\n"));
  const Note source = row();
  const std::string sourceStored = payload().attachments.at("a.png");
  const auto sourceFiles = libraryFiles();
  // Limits the listing to the source's own folder, since the copies add files elsewhere in the
  // library.
  auto sourceFilesOnly = [&] {
    std::map<std::string, std::string> files;
    for (const auto& [path, bytes] : libraryFiles()) {
      if (path.starts_with(folder().string())) files[path] = bytes;
    }
    return files;
  };
  const auto sourceFolder = sourceFilesOnly();

  // Stands in for the source: pin, location and creation time carry over, while the modification
  // time is the one passed and the revision starts at 1.
  const Note copy = access_->conflictCopy(kNote, "Trip copy #travel\r\n![](a.png)\n", at(50));
  const Note copied = row(copy.id);
  EXPECT_TRUE(copied.isLocked);
  EXPECT_TRUE(copied.isPinnedGlobal);
  EXPECT_EQ(copied.location, NoteLocation::archive);
  EXPECT_EQ(copied.archivedAt, source.archivedAt);
  EXPECT_EQ(copied.createdAt, source.createdAt);
  EXPECT_EQ(copied.modifiedAt, at(50));
  EXPECT_EQ(copied.revision, 1);
  EXPECT_EQ(copied.text, "");
  // The returned note carries the opened text, although the row just checked has none.
  EXPECT_EQ(copy.text, "Trip copy #travel\n![](a.png)\n");
  // The copy's text has lost #work, so of the two tag pins only the one for "travel" follows.
  EXPECT_EQ(pinKeys(copy.id), std::vector<std::string>{"travel"});
  // The import link now points to the copy, and its revision goes from 3 to 1 to match the copy's
  // first revision.
  EXPECT_EQ(
      *scalar<std::string>(
          "SELECT noteId || '|' || importedRevision FROM external_ref WHERE externalId = 'B1'"),
      copy.id + "|1");

  const std::string copyStored = payload(copy.id).attachments.at("a.png");
  // Each copy has its own stored name, so removing one note's files cannot take away the other's.
  EXPECT_NE(copyStored, sourceStored);
  EXPECT_TRUE(fs::exists(folder(copy.id) / copyStored));
  EXPECT_EQ(access_->decryptAttachmentData("a.png", copy.id, 1024), "png bytes");
  // Sealed to its own name: under the source's it does not open.
  EXPECT_TRUE(errorOf<CryptoError>([&] {
    ChunkedCipher::decryptData(folder(copy.id) / copyStored, access_->requireKey(), sourceStored,
                               1024);
  }));
  // Compares names and bytes, so a source file that was sealed anew in place would be noticed too.
  EXPECT_EQ(sourceFilesOnly(), sourceFolder);
  EXPECT_EQ(row(), source);

  // A plain copy starts as a new note: not pinned, in the normal location and created at the time
  // passed. Its text no longer links a.png, yet the attachment is copied all the same.
  const Note plainCopy = access_->copyNote(kNote, "Trip again", at(60));
  const Note plainRow = row(plainCopy.id);
  EXPECT_FALSE(plainRow.isPinnedGlobal);
  EXPECT_EQ(plainRow.location, NoteLocation::notes);
  EXPECT_EQ(plainRow.createdAt, at(60));
  EXPECT_EQ(plainRow.modifiedAt, at(60));
  EXPECT_TRUE(pinKeys(plainCopy.id).empty());
  EXPECT_EQ(access_->decryptAttachmentData("a.png", plainCopy.id, 1024), "png bytes");
}

TEST_F(LockedSessionTest, ACopyWhoseSourceFileDoesNotOpenLeavesNothing) {
  lockedNote(kNote, "Trip\n![](a.png)\n", {{"a.png", "png bytes"}});
  const std::string stored = payload().attachments.at("a.png");
  // Overwrites the sealed picture with 200 bytes that do not open under the key. The copy's text
  // below does not mention the picture, but its files are still carried over, so the copy has to
  // fail.
  putBytes(folder() / stored, std::string(200, 'x'));
  const auto notes = *scalar<std::int64_t>("SELECT COUNT(*) FROM note");
  EXPECT_TRUE(errorOf<CryptoError>([&] { access_->conflictCopy(kNote, "Trip", at(5)); }));
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note"), notes);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM staging_batch"), 0);
  // The staging folder may never have been created, or may be left empty; both count as nothing
  // left.
  EXPECT_TRUE(!fs::exists(files_.stagingRoot()) || fs::is_empty(files_.stagingRoot()));
}

// A locked note whose picture a.png has its row here but not yet its file, as sync leaves it
// while that download is open: either a locked version named the sealed file before it came, or
// the note was locked here before it came. b.png has come.
class AwaitedPictureTest : public LockedSessionTest {
 protected:
  static constexpr const char* kText = "Trip\nsome line\n![](a.png)\n![](b.png)\n";

  // Builds the two ways to arrive at the same wait. Locked before it came, a.png is only a link
  // when lockNote runs and gets an identifier without a file. Otherwise both pictures are sealed
  // and the sealed a.png is taken away afterwards, so the payload still names its stored file.
  void lockedNoteAwaitingA(const std::string& id, bool lockedBeforeItCame) {
    if (lockedBeforeItCame) {
      lockedNote(id, kText, {{"b.png", "b bytes"}});
    } else {
      lockedNote(id, kText, {{"a.png", "a bytes"}, {"b.png", "b bytes"}});
      fs::remove(folder(id) / payload(id).attachments.at("a.png"));
    }
    ASSERT_TRUE(payload(id).attachmentIDs && payload(id).attachmentIDs->contains("a.png"));
    // Both attachment rows must be live in either state; without this the tests would be about a
    // deleted picture and not an awaited one.
    ASSERT_EQ(*scalar<std::int64_t>(
                  "SELECT COUNT(*) FROM attachment WHERE noteId = ? AND deletedAt IS NULL", id),
              2);
  }

  // The copy names a.png under an identifier of its own, with a live locked row and no file,
  // so that it waits as the source does; b.png is sealed again for it.
  void expectCopyAwaitsA(const std::string& source, const std::string& copyId,
                         const std::string& text) {
    EXPECT_EQ(access_->note(copyId)->text, text);
    const LockedNotePayload copied = payload(copyId);
    // Even if the source's payload names a stored file for a.png, the copy's must not, because
    // nothing was sealed for it. Only the identifier is there.
    EXPECT_FALSE(copied.attachments.contains("a.png"));
    ASSERT_TRUE(copied.attachmentIDs && copied.attachmentIDs->contains("a.png"));
    const std::string id = copied.attachmentIDs->at("a.png");
    EXPECT_NE(id, payload(source).attachmentIDs->at("a.png"));
    // Puts owner, stored name, state and the live flag into one string, so a single comparison
    // covers them. The final 1 means that deletedAt is null.
    EXPECT_EQ(scalar<std::string>("SELECT noteId || '|' || filename || '|' || ocrState || '|' || "
                                  "(deletedAt IS NULL) FROM attachment WHERE id = ?",
                                  id),
              copyId + "|" + id + ".mch|locked|1");
    EXPECT_FALSE(fs::exists(folder(copyId) / (id + ".mch")));
    EXPECT_EQ(access_->decryptAttachmentData("b.png", copyId, 1024), "b bytes");
    // Reading the awaited picture reports it as missing, not as damaged, while b.png beside it
    // opens.
    EXPECT_EQ(privacyKind([&] { access_->decryptAttachmentData("a.png", copyId, 1024); }),
              Kind::attachmentMissing);
    // Usable as any locked note: its next edit commits.
    EXPECT_NO_THROW(access_->commitText(copyId, text + "more\n", row(copyId).revision, at(90)));
  }
};

// Every locked copy of such a note is made, instead of failing for want of the file that has
// not come; the source stays as it was.
TEST_F(AwaitedPictureTest, ACopyOfALockedNoteWhosePictureHasNotComeNamesItToWait) {
  // Each entry makes its copy through a different call. The text is listed separately because the
  // history copy brings back the snapshot, not the edited text.
  struct Copy {
    const char* name;
    std::function<Note(const std::string& source)> make;
    std::string text;
  };
  const std::string edited = std::string(kText) + "copy\n";
  const std::vector<Copy> copies = {
      {"a conflict copy",
       [&](const std::string& source) { return access_->conflictCopy(source, edited, at(50)); },
       edited},
      {"a copy",
       [&](const std::string& source) { return access_->copyNote(source, edited, at(51)); },
       edited},
      {"a history copy",
       [&](const std::string& source) {
         return access_->restoreSnapshotAsCopy(access_->snapshots(source).at(0).id, at(53));
       },
       kText},
  };
  // Each state uses its own note id, as both are set up in the same store within one test.
  const std::pair<const char*, bool> states[] = {
      {"0190a8c0-0000-7000-8000-000000000201", false},
      {"0190a8c0-0000-7000-8000-000000000202", true},
  };
  for (const auto& [source, lockedBeforeItCame] : states) {
    lockedNoteAwaitingA(source, lockedBeforeItCame);
    // Gives the history copy something to restore. It is written before the row and payload are
    // recorded, so that those describe the source just before the copies begin.
    ASSERT_TRUE(access_->writeSnapshot(source, kText, at(52)));
    const Note before = row(source);
    const LockedNotePayload sealedBefore = payload(source);
    for (const Copy& c : copies) {
      SCOPED_TRACE(std::string(c.name) + (lockedBeforeItCame ? ", locked before it came" : ""));
      Note copy;
      ASSERT_NO_THROW(copy = c.make(source));
      expectCopyAwaitsA(source, copy.id, c.text);
      // Checked after each copy and not once at the end, so a change to the source is reported
      // under the copy that made it.
      EXPECT_EQ(row(source), before);
      EXPECT_EQ(payload(source), sealedBefore);
      EXPECT_TRUE(!fs::exists(files_.stagingRoot()) || fs::is_empty(files_.stagingRoot()));
    }
  }
}

// The note changed under an editor whose edit does not merge with the change: the session keeps
// the typed text in the note and the changed text in a conflict copy, the picture that has not
// come named in it to wait, instead of throwing and keeping neither.
TEST_F(AwaitedPictureTest, AnEditorsConflictCopyOfALockedNoteWhosePictureHasNotComeIsMade) {
  lockedNoteAwaitingA(kNote, false);
  ManualClock clock;
  ManualMainExecutor main;
  auto options = sessionOptions(kNote, access_, paths_.journalURL(), clock, main);
  options.noteKey = access_->requireKey();
  auto session = NoteSession::open(std::move(options));
  std::vector<std::string> told;
  session->addConflictCopyListener([&](const std::string& id) { told.push_back(id); });

  const std::string line = "some line";
  const std::string text = kText;
  const auto start = static_cast<std::int64_t>(text.find(line));
  // What follows the replaced line. The text has 37 bytes, the line starts at 5 and has 9, so 23
  // remain; the three sections must together cover the old text exactly.
  const auto rest = static_cast<std::int64_t>(text.size() - line.size()) - start;
  ChangeSet typing;
  typing.sections = {ChangeSet::Retain{start},
                     ChangeSet::Replace{static_cast<std::int64_t>(line.size()), "typed"},
                     ChangeSet::Retain{rest}};
  // The edit is accepted by the session but not flushed, so the store still has the old text when
  // the other change is committed.
  ASSERT_EQ(session->apply("tx-1", session->revision(), typing).kind, ApplyResult::Kind::acked);
  std::string elsewhere = text;
  // Changes the very line the editor is typing in. An edit in another line could be merged, and
  // then no conflict copy would be needed.
  elsewhere.replace(start, line.size(), "changed elsewhere");
  access_->commitText(kNote, elsewhere, row().revision, at(20));

  ExternalChangeOutcome outcome;
  // The session compares its unsaved edit with the stored note here, and makes the conflict copy
  // during this call.
  ASSERT_NO_THROW(outcome = session->libraryDidChange());
  ASSERT_EQ(outcome.kind, ExternalChangeOutcome::Kind::conflictCopy);
  // The listener is told once, with the id that the outcome also carries.
  EXPECT_EQ(told, std::vector<std::string>{outcome.noteId});
  session->flush();
  std::string typed = text;
  typed.replace(start, line.size(), "typed");
  // The typed text wins in the note itself, and the text from elsewhere is what the conflict copy
  // holds.
  EXPECT_EQ(access_->note(kNote)->text, typed);
  expectCopyAwaitsA(kNote, outcome.noteId, elsewhere);
}

// ---- recovered text

TEST_F(LockedSessionTest, RecoveredTextGoesIntoLockedRecoveryNotes) {
  lockedNote(kNote, "session text");
  // The source note still exists and is locked, so the lost words go into a separate note and the
  // session text is left alone, as checked below.
  const auto first = access_->saveRecoveredText(kNote, "lost\r\nwords", 3, at(7));
  EXPECT_TRUE(first.created);
  EXPECT_NE(first.note.id, kNote);
  EXPECT_TRUE(row(first.note.id).isLocked);
  EXPECT_EQ(row(first.note.id).createdAt, at(7));
  EXPECT_EQ(first.note.text, "lost\nwords");
  // The same text with other line endings and a later time finds the existing recovery note.
  const auto again = access_->saveRecoveredText(kNote, "lost\nwords", 3, at(8));
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.note.id, first.note.id);
  EXPECT_EQ(access_->note(kNote)->text, "session text");

  // Meanwhile unlocked: only the text of a deleted session's note may still be kept.
  access_->removeLock(kNote);
  const auto notes = *scalar<std::int64_t>("SELECT COUNT(*) FROM note");
  // With the note no longer locked, this call refuses to write and the number of notes stays the
  // same.
  EXPECT_EQ(errorOf<FileOperationError>([&] {
              access_->saveRecoveredText(kNote, "late words", 3, at(9));
            })->kind(),
            FileOperationError::Kind::fileWriteNoPermission);
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note"), notes);
  // The orphan call accepts the same arguments that were just refused, and still puts the text
  // into a locked note.
  const auto orphan = access_->saveOrphanedText(kNote, "late words", 3, at(9));
  EXPECT_TRUE(orphan.created);
  EXPECT_TRUE(row(orphan.note.id).isLocked);
  EXPECT_EQ(access_->note(orphan.note.id)->text, "late words");

  // Without a context there is one id to try: taken by other text, nothing is written.
  const std::string taken =
      JournalRecoveryContext::recoveryNoteID("gone", 1, "mine", access_->requireKey());
  insert(taken, "somebody else's");
  EXPECT_EQ(errorOf<FileOperationError>([&] {
              // The id is taken by other text, and without a context there is no second one to
              // try. The call fails instead of overwriting the note.
              access_->saveOrphanedText("gone", "mine", 1, at(10));
            })->kind(),
            FileOperationError::Kind::fileWriteFileExists);
  EXPECT_EQ(text(taken), "somebody else's");
}

// ---- attachments

TEST_F(LockedSessionTest, AddedBytesAreSealedAndNeverWrittenPlain) {
  lockedNote(kNote, "Doc\n");
  const Note before = row();
  // 200 KiB, so 204800 bytes, which are both the contents to add and the pattern to look for on
  // disk.
  const std::string bytes = noise(200 * 1024);

  EXPECT_EQ(access_->addAttachmentData(bytes, "photo.png", kNote), "photo.png");
  const Note after = row();
  // Adding a file changes the payload and so raises the revision, but the modification time stays:
  // the text was not edited.
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(after.modifiedAt, before.modifiedAt);
  EXPECT_EQ(access_->note(kNote)->text, "Doc\n");
  const std::string stored = payload().attachments.at("photo.png");
  // The text does not link photo.png, so its row is marked deleted from the start, although the
  // file is sealed and can be read.
  EXPECT_EQ(*scalar<std::string>("SELECT ocrState || '|' || (deletedAt IS NOT NULL) FROM "
                                 "attachment WHERE noteId = ? AND filename = ?",
                                 kNote, stored),
            "locked|1");

  std::unordered_set<std::string_view> runs;
  // Collects the run at each offset, 204769 of them, so that a plain piece is found wherever it
  // begins in a file. The views point into bytes, which must stay unchanged while the set is in
  // use.
  for (std::size_t i = 0; i + 32 <= bytes.size(); ++i) runs.insert({bytes.data() + i, 32});
  for (const auto& [path, content] : libraryFiles()) {
    // Adding 32 on the left keeps the test right for files shorter than a run; subtracting it from
    // the unsigned size would wrap around.
    for (std::size_t i = 0; i + 32 <= content.size(); ++i) {
      ASSERT_FALSE(runs.contains({content.data() + i, 32})) << path << " holds plain bytes";
    }
  }

  // Visible names are matched without regard to case, for the size as well as for the contents.
  EXPECT_EQ(access_->attachmentPlaintextSize("PHOTO.png", kNote), bytes.size());
  // The limit is inclusive: contents of exactly that size are returned.
  EXPECT_EQ(access_->decryptAttachmentData("Photo.PNG", kNote, bytes.size()), bytes);
  const fs::path written = temp_.path() / "out" / "photo.png";
  // The target folder is outside the library and is created by the caller before decrypting into
  // it.
  fs::create_directories(written.parent_path());
  access_->decryptAttachmentToFile("photo.png", kNote, written);
  EXPECT_EQ(bytesOf(written), bytes);
  EXPECT_EQ(*errorOf<NotePrivacyError>(
                [&] { access_->decryptAttachmentData("other.png", kNote, bytes.size()); }),
            NotePrivacyError::attachmentMissing("other.png"));

  // Over the limit is refused from the size alone, damaged chunks or not.
  std::string sealed = bytesOf(folder() / stored);
  // Flips one bit beyond the header. The header stays whole, so the size can still be read from it
  // while the contents no longer open.
  sealed[ChunkedCipher::headerSize + 10] ^= 1;
  putBytes(folder() / stored, sealed);
  // One byte below the real size is refused as too large although the file is damaged. With the
  // full limit, below, decrypting begins and meets the damage instead.
  EXPECT_EQ(
      privacyKind([&] { access_->decryptAttachmentData("photo.png", kNote, bytes.size() - 1); }),
      Kind::attachmentTooLarge);
  EXPECT_TRUE(errorOf<CryptoError>(
      [&] { access_->decryptAttachmentData("photo.png", kNote, bytes.size()); }));
}

TEST_F(LockedSessionTest, AddedNamesAreFreeVariantsAndTakeOverLinkedIdentifiers) {
  lockedNote(kNote, "Scan\n", {{"img.HEIC", "heic"}});
  // Linked before its file exists: the file takes over the identifier of the link.
  access_->commitText(kNote, "Scan\n![](scan.pdf)\n", row().revision, at(1));
  // The identifier comes from the link alone. Adding the file must reuse it, or the row made for
  // the link would stay without a file.
  const std::string linkedId = payload().attachmentIDs->at("scan.pdf");
  EXPECT_EQ(access_->addAttachmentData("pdf", "scan.pdf", kNote), "scan.pdf");
  EXPECT_EQ(payload().attachments.at("scan.pdf"), linkedId + ".mch");
  // Live, unlike an added file that the text does not mention, because the text already links
  // scan.pdf.
  EXPECT_EQ(
      *scalar<std::int64_t>("SELECT deletedAt IS NULL FROM attachment WHERE id = ?", linkedId), 1);

  struct Case {
    std::string requested;
    std::string given;
  };
  // The cases build on each other. "IMG.heic" collides with img.HEIC whatever the case, and the
  // number goes before the extension. "notes" is free and is then taken when "Notes" asks for it.
  // A name that cannot be used, "..", becomes "file".
  for (const Case& c : std::vector<Case>{
           {"IMG.heic", "IMG 2.heic"}, {"notes", "notes"}, {"Notes", "Notes 2"}, {"..", "file"}}) {
    EXPECT_EQ(access_->addAttachmentData("x", c.requested, kNote), c.given) << c.requested;
  }
  const fs::path source = temp_.path() / "outside" / "Report.txt";
  putBytes(source, "report");
  // The name comes from the last part of the source path, and the source may lie outside the
  // library.
  EXPECT_EQ(access_->addAttachmentFile(source, kNote), "Report.txt");
  EXPECT_EQ(access_->decryptAttachmentData("report.TXT", kNote, 100), "report");

  // Two equal names in one call must also be kept apart. The names come back in the order of the
  // input, which lets the caller match them to the files.
  const auto names = access_->addAttachments(
      {{"a.txt", "first", std::nullopt}, {"a.txt", "second", std::nullopt}}, kNote);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a 2.txt"}));
  EXPECT_EQ(access_->decryptAttachmentData("a 2.txt", kNote, 100), "second");
  // Each has its own stored file, so the second does not replace the first.
  EXPECT_NE(payload().attachments.at("a.txt"), payload().attachments.at("a 2.txt"));
}

TEST_F(LockedSessionTest, AddsWaitForAnUninstalledBatch) {
  lockedNote(kNote, "Doc\n");
  // A batch that is recorded but not installed blocks further adds to its note, even when it names
  // no files.
  exec(
      "INSERT INTO staging_batch(id, noteId, replacing, filenames, createdAt) VALUES('b', ?, 0, "
      "'[]', '2026-01-01 00:00:00.000')",
      kNote);
  const std::int64_t revision = row().revision;
  EXPECT_EQ(privacyKind([&] { access_->addAttachmentData("x", "x.txt", kNote); }),
            Kind::pendingAttachments);
  // The refusal comes before anything is changed: neither the revision nor the staging folder
  // shows a trace.
  EXPECT_EQ(row().revision, revision);
  EXPECT_TRUE(!fs::exists(files_.stagingRoot()) || fs::is_empty(files_.stagingRoot()));
  exec("DELETE FROM staging_batch");

  // Stopped after its commit: the payload names the file, the batch is still recorded.
  stopStep = "afterCommit";
  EXPECT_THROW(access_->addAttachmentData("first", "first.txt", kNote), std::runtime_error);
  stopStep.clear();
  EXPECT_EQ(privacyKind([&] { access_->addAttachmentData("x", "x.txt", kNote); }),
            Kind::pendingAttachments);
  // Unlocking is held back as well, since it would need the contents of a file that is not in
  // place yet.
  EXPECT_EQ(privacyKind([&] { access_->removeLock(kNote); }), Kind::pendingAttachments);
  EXPECT_TRUE(row().isLocked);

  // Recovery installs the one recorded batch. After that the file opens, and the next add goes
  // through.
  EXPECT_EQ(files_.recoverStaging().installed, 1);
  EXPECT_EQ(access_->decryptAttachmentData("first.txt", kNote, 100), "first");
  EXPECT_EQ(access_->addAttachmentData("x", "x.txt", kNote), "x.txt");
}

TEST_F(LockedSessionTest, GuardedAddsCheckTheSourceAttachment) {
  lockedNote(kNote, "Doc\n![](src.txt)\n", {{"src.txt", "source bytes"}});
  const std::string stored = payload().attachments.at("src.txt");
  // Reads the current revision on each call, so a guard made after a successful add is not stale.
  // The name is given in other capitals on purpose, and the digest is of the plain contents, not
  // of the sealed file.
  auto guard = [&](std::int64_t maximumBytes) {
    return AttachmentSourceGuard{"SRC.txt", sha256Hex("source bytes"), maximumBytes,
                                 row().revision};
  };
  const std::vector<ImportedAttachment> derived{{"derived.txt", "derived", std::nullopt}};

  // The source has 12 bytes, more than the 5 allowed here.
  EXPECT_EQ(privacyKind([&] { access_->addAttachments(derived, kNote, guard(5)); }),
            Kind::attachmentTooLarge);
  // From here each guard is right in all fields but one, so the failure can only come from that
  // field.
  AttachmentSourceGuard stale = guard(100);
  stale.expectedNoteRevision -= 1;
  EXPECT_TRUE(errorOf<AttachmentSourceGuard::Failure>(
      [&] { access_->addAttachments(derived, kNote, stale); }));
  AttachmentSourceGuard otherContents = guard(100);
  otherContents.plaintextSHA256 = sha256Hex("other");
  EXPECT_TRUE(errorOf<AttachmentSourceGuard::Failure>(
      [&] { access_->addAttachments(derived, kNote, otherContents); }));
  EXPECT_EQ(access_->addAttachments(derived, kNote, guard(100)),
            std::vector<std::string>{"derived.txt"});

  // Marks the source deleted directly in its row, which leaves the note's revision alone. Name,
  // digest and revision still match, so the add below is refused for the deletion only.
  exec("UPDATE attachment SET deletedAt = updatedAt WHERE filename = ?", stored);
  const auto revision = row().revision;
  EXPECT_TRUE(errorOf<AttachmentSourceGuard::Failure>([&] {
    access_->addAttachments({{"more.txt", "more", std::nullopt}}, kNote, guard(100));
  }));
  EXPECT_EQ(row().revision, revision);
}

// ---- outside input and a revoked key

TEST_F(LockedSessionTest, ForeignEntriesInTheNoteFolderAreRefused) {
  lockedNote(kNote, "Doc\n![](a.png)\n", {{"a.png", "png"}});
  const std::string stored = payload().attachments.at("a.png");
  const fs::path elsewhere = temp_.path() / "elsewhere.bin";
  putBytes(elsewhere, "outside");

  // Both entries carry the ".mch" ending of stored files, but one is a link leading out of the
  // folder and the other a directory.
  const std::vector<std::function<void()>> plantings{
      [&] { fs::create_symlink(elsewhere, folder() / "link.mch"); },
      [&] { fs::create_directory(folder() / "sub.mch"); },
  };
  for (std::size_t i = 0; i < plantings.size(); ++i) {
    plantings[i]();
    // The picture asked for is intact. One foreign entry beside it is enough to refuse reading and
    // copying for the whole note.
    EXPECT_EQ(privacyKind([&] { access_->decryptAttachmentData("a.png", kNote, 100); }),
              Kind::invalidPayload)
        << i;
    EXPECT_EQ(privacyKind([&] { access_->conflictCopy(kNote, "copy", at(1)); }),
              Kind::invalidPayload)
        << i;
    // Both names are removed in each round. Removing a path that does not exist is no error, and
    // removing the link leaves its target in place.
    fs::remove(folder() / "link.mch");
    fs::remove(folder() / "sub.mch");
  }
  // Nothing was changed while the entry was there, so the picture opens again once the folder is
  // in order.
  EXPECT_EQ(access_->decryptAttachmentData("a.png", kNote, 100), "png");
  EXPECT_TRUE(fs::exists(folder() / stored));
}

TEST_F(LockedSessionTest, ARevokedAccessRefusesEveryOperation) {
  lockedNote(kNote, "Doc\n![](a.png)\n", {{"a.png", "png"}});
  const JournalRecoveryContext context{"journal.recovery.generation.t", "j", "b", std::nullopt};
  // The note is locked and filled beforehand, because these steps need the key too.
  access_->revoke();
  const auto notes = *scalar<std::int64_t>("SELECT COUNT(*) FROM note");
  // Several arguments would fail for other reasons: a missing note, a file that does not exist, an
  // unknown snapshot. Expecting accessRevoked for them too shows that the revocation is looked at
  // first.
  const std::vector<std::pair<const char*, std::function<void()>>> operations{
      {"note", [&] { access_->note(kNote); }},
      {"commitText", [&] { access_->commitText(kNote, "x", 1, at(1)); }},
      {"conflictCopy", [&] { access_->conflictCopy(kNote, "x", at(1)); }},
      {"copyNote", [&] { access_->copyNote("missing", "x", at(1)); }},
      {"saveRecoveredText", [&] { access_->saveRecoveredText(kNote, "x", 1, at(1)); }},
      {"saveOrphanedText", [&] { access_->saveOrphanedText(kNote, "x", 1, at(1)); }},
      {"recoverText", [&] { access_->recoverText(kNote, "x", 1, at(1), context); }},
      {"addAttachmentData", [&] { access_->addAttachmentData("x", "x", kNote); }},
      {"addAttachmentFile", [&] { access_->addAttachmentFile(temp_.path() / "none", kNote); }},
      {"addAttachments",
       [&] {
         access_->addAttachments({{"x", "x", std::nullopt}}, kNote);
       }},
      {"decryptAttachmentToFile",
       [&] { access_->decryptAttachmentToFile("a.png", kNote, temp_.path() / "out"); }},
      {"attachmentPlaintextSize", [&] { access_->attachmentPlaintextSize("a.png", kNote); }},
      {"decryptAttachmentData", [&] { access_->decryptAttachmentData("a.png", kNote, 10); }},
      {"snapshots", [&] { access_->snapshots(kNote); }},
      {"snapshotText", [&] { access_->snapshotText("s"); }},
      {"writeSnapshot", [&] { access_->writeSnapshot(kNote, "x", at(1)); }},
      {"restoreSnapshotAsCopy", [&] { access_->restoreSnapshotAsCopy("s", at(1)); }},
      {"replaceWithSnapshot", [&] { access_->replaceWithSnapshot("s", 1, at(1)); }},
  };
  for (const auto& [name, operation] : operations)
    EXPECT_EQ(privacyKind(operation), Kind::accessRevoked) << name;
  // An empty list has nothing to seal and returns at once, without an error even after the key is
  // gone.
  EXPECT_TRUE(access_->addAttachments({}, kNote).empty());
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(*) FROM note"), notes);
  EXPECT_FALSE(fs::exists(temp_.path() / "out"));
}

// ---- note history

TEST_F(LockedSessionTest, HistoryOfALockedNoteIsSealed) {
  lockedNote(kNote, "First\n");
  // Line endings are made uniform before storing, so the next call, with a plain line feed, sees
  // the same text as the latest snapshot. It writes nothing and returns false.
  ASSERT_TRUE(access_->writeSnapshot(kNote, "First\r\n", at(1)));
  EXPECT_FALSE(access_->writeSnapshot(kNote, "First\n", at(2)));
  // A sealed snapshot leaves its text column null, so this counts the sealed ones and finds the
  // first call's alone.
  EXPECT_EQ(*scalar<std::int64_t>(
                "SELECT COUNT(*) FROM note_snapshot WHERE noteId = ? AND text IS NULL", kNote),
            1);

  // Moves the note on, so that the snapshot and the current text differ in what follows.
  access_->commitText(kNote, "Second\n", row().revision, at(3));
  const auto listed = access_->snapshots(kNote);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].isSealed);
  // The preview is readable in the list although the snapshot is sealed, because the access opens
  // it for the caller.
  EXPECT_EQ(listed[0].preview, "First");
  EXPECT_EQ(access_->snapshotText(listed[0].id), "First\n");

  // Stale revision: no snapshot of the current text is left behind.
  EXPECT_EQ(*errorOf<StoreError>(
                [&] { access_->replaceWithSnapshot(listed[0].id, row().revision - 1, at(4)); }),
            StoreError::revisionConflict(row().revision));
  EXPECT_EQ(access_->snapshots(kNote).size(), 1u);

  // Before the old text comes back, the current text is kept as a snapshot of its own; that is why
  // there are two afterwards.
  const Note replaced = access_->replaceWithSnapshot(listed[0].id, row().revision, at(5));
  EXPECT_EQ(replaced.text, "First\n");
  EXPECT_EQ(access_->note(kNote)->text, "First\n");
  const auto after = access_->snapshots(kNote);
  ASSERT_EQ(after.size(), 2u);
  // The newest snapshot comes first, so the text just replaced is at index 0.
  EXPECT_EQ(access_->snapshotText(after[0].id), "Second\n");

  // Restoring as a copy makes a new locked note, created at the time passed, and leaves the note
  // it came from on its current text.
  const Note restored = access_->restoreSnapshotAsCopy(after[0].id, at(6));
  EXPECT_TRUE(row(restored.id).isLocked);
  EXPECT_EQ(row(restored.id).createdAt, at(6));
  EXPECT_EQ(access_->note(restored.id)->text, "Second\n");
  EXPECT_EQ(access_->note(kNote)->text, "First\n");
}

}  // namespace
}  // namespace kivo::test
