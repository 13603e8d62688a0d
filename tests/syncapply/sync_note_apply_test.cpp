#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "backuppackage/backup_package.h"
#include "db/note.h"
#include "crypto/note_privacy_error.h"
#include "focus/capture_lock_guard.h"
#include "search/search_compiler.h"
#include "search/search_parser.h"
#include "sync/sync_inbox.h"
#include "sync/sync_queue.h"
#include "syncapply/attachment_fixture.h"
#include "syncapply/note_fixture.h"
#include "syncapply/sync_locked_note_merge.h"
#include "syncapply/sync_note_merge.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::lockedPayload;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
using test::notePayload;

class SyncNoteApplyTest : public test::NoteApplyTest {
 protected:
  // The notes a search finds, compiled as the command line's search compiles it.
  std::int64_t searchHits(const std::string& query) {
    const SearchFilter filter =
        SearchCompiler::compile(SearchParser::parse(query, "en_US"), at(0), SearchCalendar{"UTC"});
    const std::string sql =
        "SELECT COUNT(*) FROM note n " + filter.joins + " WHERE " + filter.predicate;
    return db_.read([&](Connection& c) {
      auto statement = c.prepare(sql);
      statement.bindValues(filter.arguments);
      return statement.step() ? statement.columnInt64(0) : -1;
    });
  }
  std::int64_t dirtyRows(const std::string& id) {
    return scalar<std::int64_t>(
               "SELECT COUNT(*) FROM sync_dirty WHERE entityType='note' AND localId=?", id)
        .value_or(-1);
  }
};

TEST_F(SyncNoteApplyTest, ANewRemoteNoteIsWrittenAsPulledAndIndexed) {
  const SyncMaterializer materializer(db_, paths_, materializer_.reader(), nullptr, notifier_);
  const SyncNotePayload p = notePayload("n-new", "# Zephyr\nwindward words #sailing\n");
  const SyncEntity entity = noteEntity(p, 1, 1);
  inboxRow(entity);
  ASSERT_EQ(materializer.apply(entity), SyncApplyResult::applied);
  EXPECT_EQ(revision("n-new"), 1);
  EXPECT_EQ(text("n-new"), p.text);
  EXPECT_EQ(searchHits("windward"), 1);
  EXPECT_EQ(searchHits("leeward"), 0);
  EXPECT_TRUE(tagExists("sailing"));
  EXPECT_EQ(dirtyRows("n-new"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 0);
  EXPECT_EQ(count("SELECT serverRevision FROM sync_entity_state WHERE localId='n-new'"), 1);
  EXPECT_EQ(count("SELECT applying FROM sync_control"), 0);
  EXPECT_TRUE(posted());
  // The same entity again settles without writing.
  EXPECT_EQ(materializer.apply(entity), SyncApplyResult::unchanged);
  EXPECT_EQ(revision("n-new"), 1);
}

TEST_F(SyncNoteApplyTest, AnAppliedNoteIsAnnouncedAlsoWhenATransitionCannotFinish) {
  const SyncMaterializer materializer(db_, paths_, materializer_.reader(), nullptr, notifier_);
  // An unlock of another note that cannot finish yet: its journal still holds edits.
  insert("n-busy", "# Busy\n");
  exec("INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES('n-busy',0,'[]')");
  writeFile(paths_.journalURL() / "n-busy.jsonl", "{\"edit\":1}\n");
  const SyncNotePayload p = notePayload("n-new", "# Zephyr\n");
  const SyncEntity entity = noteEntity(p, 1, 1);
  inboxRow(entity);
  // It costs only that note: the apply answers for its own.
  EXPECT_EQ(materializer.apply(entity), SyncApplyResult::applied);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM privacy_transition WHERE noteId='n-busy'"),
            1);
  EXPECT_EQ(text("n-new"), p.text);
  EXPECT_TRUE(posted());
}

TEST_F(SyncNoteApplyTest, ARemoteDeletionOfAnUnchangedNoteMovesItToTheTrash) {
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-1", "# Plan\n"), 1, 1)),
            SyncApplyResult::applied);
  // A dirty row of the unchanged note goes with the deletion.
  exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId,tombstone) VALUES('note','n-1',0)");
  ASSERT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::note, "n-1", 2, 2)),
            SyncApplyResult::applied);
  EXPECT_EQ(scalar<std::string>("SELECT location FROM note WHERE id='n-1'"), "trash");
  EXPECT_EQ(revision("n-1"), 2);
  // Whole milliseconds of now, in the database's text form.
  const std::string trashedAt =
      scalar<std::string>("SELECT trashedAt FROM note WHERE id='n-1'").value_or("");
  EXPECT_EQ(trashedAt.size(), 23u);
  EXPECT_LT(count("SELECT CAST(abs(julianday(trashedAt)-julianday('now'))*86400 AS INTEGER) "
                  "FROM note WHERE id='n-1'"),
            600);
  EXPECT_EQ(dirtyRows("n-1"), 0);
}

TEST_F(SyncNoteApplyTest, ConflictingEditsKeepTheLocalNoteAndAddOneCopy) {
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-1", "# Plan\none\ntwo\n"), 1, 1)),
            SyncApplyResult::applied);
  const Bytes firstShadow = *scalar<Bytes>("SELECT wireEntity FROM sync_shadow");
  editLocally("n-1", "# Plan\none here\ntwo\n");
  const SyncEntity change = noteEntity(notePayload("n-1", "# Plan\none there\ntwo\n"), 2, 2);
  ASSERT_EQ(materializer_.apply(change), SyncApplyResult::applied);

  const std::string copy = SyncNoteMerge::conflictID("n-1", "m-remote", 2);
  EXPECT_EQ(text("n-1"), "# Plan\none here\ntwo\n");
  EXPECT_EQ(text(copy), "# Plan\none there\ntwo\n");
  EXPECT_EQ(scalar<std::string>("SELECT originalNoteId||'/'||rejectedMutationId||'/'||"
                                "remoteRevision FROM sync_conflict WHERE noteId='n-1'"),
            "n-1/m-remote/2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflict"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE entityType='note' AND tombstone=0"), 2);

  // The same conflict met again (the shadow back at the first revision) makes no third note.
  exec("UPDATE sync_shadow SET serverRevision=1, wireEntity=?", firstShadow);
  ASSERT_EQ(materializer_.apply(change), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 2);
  EXPECT_EQ(revision(copy), 1);
}

// A conflict copy that meets a conflict of its own stays the copy of its original; the newer copy
// is the copy of it.
TEST_F(SyncNoteApplyTest, ACopyInAConflictOfItsOwnKeepsItsOriginal) {
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-1", "# Plan\none\n"), 1, 1)),
            SyncApplyResult::applied);
  editLocally("n-1", "# Plan\none here\n");
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-1", "# Plan\none there\n"), 2, 2)),
            SyncApplyResult::applied);
  const std::string copy = SyncNoteMerge::conflictID("n-1", "m-remote", 2);
  ASSERT_EQ(text(copy), "# Plan\none there\n");
  // The copy as the service came to store it, then edited here and elsewhere apart.
  SyncNotePayload stored = notePayload(copy, "# Plan\none there\n");
  stored.conflict = SyncConflictInfo{"n-1", "m-remote", 2};
  exec("DELETE FROM sync_dirty WHERE localId=?", copy);
  ASSERT_EQ(materializer_.apply(noteEntity(stored, 1, 3, "m-copy")), SyncApplyResult::applied);
  editLocally(copy, "# Plan\none there, here\n");
  SyncNotePayload elsewhere = notePayload(copy, "# Plan\none there, elsewhere\n");
  elsewhere.conflict = stored.conflict;
  ASSERT_EQ(materializer_.apply(noteEntity(elsewhere, 2, 4, "m-other")),
            SyncApplyResult::applied);

  const auto original = [&](const std::string& id) {
    return scalar<std::string>("SELECT originalNoteId FROM sync_conflict WHERE noteId=?", id)
        .value_or("(none)");
  };
  EXPECT_EQ(text(copy), "# Plan\none there, here\n");
  EXPECT_EQ(original(copy), "n-1");
  const std::string second = SyncNoteMerge::conflictID(copy, "m-other", 2);
  EXPECT_EQ(text(second), "# Plan\none there, elsewhere\n");
  EXPECT_EQ(original(second), copy);
}

// A pin made on one device while another removed the note's tag merges into a version that pins
// the note in a tag its text no longer carries. Whether a device still has a row of that tag
// (here another note carries it) must not decide whether the pin holds there.
TEST_F(SyncNoteApplyTest, APulledPinHoldsOnlyInATagTheNoteCarries) {
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-other", "# Other\n#ideas\n"), 1, 1)),
            SyncApplyResult::applied);
  const auto pins = [&] {
    return count("SELECT COUNT(*) FROM note_pin p JOIN tag t ON t.id=p.tagId "
                 "WHERE p.noteId='n-1' AND t.pathKey='ideas'");
  };
  SyncNotePayload p = notePayload("n-1", "# Plan\n#ideas/deep\n");
  p.pinnedTags = {"ideas"};
  ASSERT_EQ(materializer_.apply(noteEntity(p, 1, 2)), SyncApplyResult::applied);
  EXPECT_EQ(pins(), 1) << "a pin in the parent of a tag the note carries";

  SyncNotePayload merged = notePayload("n-1", "# Plan\n");
  merged.pinnedTags = {"ideas"};
  ASSERT_EQ(materializer_.apply(noteEntity(merged, 2, 3)), SyncApplyResult::applied);
  EXPECT_EQ(pins(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_pin"), 0);
}

TEST_F(SyncNoteApplyTest, ARemoteDeletionOfAChangedNoteKeepsItForPushing) {
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-1", "# Plan\n"), 1, 1)),
            SyncApplyResult::applied);
  editLocally("n-1", "# Plan\nmore\n");
  ASSERT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::note, "n-1", 2, 2)),
            SyncApplyResult::applied);
  EXPECT_EQ(scalar<std::string>("SELECT location FROM note WHERE id='n-1'"), "notes");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflict WHERE noteId='n-1'"), 1);
  EXPECT_EQ(count("SELECT tombstone FROM sync_dirty WHERE localId='n-1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 1);
}

TEST_F(SyncNoteApplyTest, CanonicallyEqualTextsAreStoredByteForByte) {
  const std::string decomposed = "# Cafe\xCC\x81\n";
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-1", decomposed), 1, 1)),
            SyncApplyResult::applied);
  EXPECT_EQ(text("n-1"), decomposed);
  const std::string composed = "# Caf\xC3\xA9\n";
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-1", composed), 2, 2)),
            SyncApplyResult::applied);
  EXPECT_EQ(text("n-1"), composed);
}

TEST_F(SyncNoteApplyTest, AJournalWithEditsHoldsTheNoteBack) {
  const SyncEntity entity = noteEntity(notePayload("n-1", "# Plan\n"), 1, 1);
  const fs::path journal = paths_.journalURL() / "n-1.jsonl";
  fs::create_directories(journal.parent_path());
  writeFile(journal, "x");
  inboxRow(entity);
  EXPECT_EQ(materializer_.apply(entity), SyncApplyResult::waitingForDependencies);
  EXPECT_EQ(revision("n-1"), -1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 1);
  writeFile(journal, "");
  EXPECT_EQ(materializer_.apply(entity), SyncApplyResult::applied);
}

TEST_F(SyncNoteApplyTest, APendingPushMakesTheNoteWaitUnlessItWasRefused) {
  ASSERT_EQ(materializer_.apply(noteEntity(notePayload("n-1", "# Plan\n"), 1, 1)),
            SyncApplyResult::applied);
  const std::string json =
      SyncMutation::make("m-local", SyncEntityType::note, "n-1", 1, false, "AA", std::nullopt, {})
          .toJSON()
          .dump();
  exec(
      "INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
      "VALUES('m-local','note','n-1',1,?)",
      Bytes(json.begin(), json.end()));
  const SyncEntity change = noteEntity(notePayload("n-1", "# Plan\nthere\n"), 2, 2);
  EXPECT_EQ(materializer_.apply(change), SyncApplyResult::waitingForUpload);
  EXPECT_EQ(materializer_.apply(change, std::string("m-local")), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(text("n-1"), "# Plan\nthere\n");
}

TEST_F(SyncNoteApplyTest, AnAttachmentWithNothingToInstallWaitsUnlessTheNoteNamesIt) {
  SyncNotePayload p = notePayload("n-1", "# Trip\n");
  p.attachmentIds = {"a-1"};
  const SyncEntity unnamed = noteEntity(p, 1, 1);
  // Neither an entity nor a snapshot nor a name.
  EXPECT_EQ(materializer_.apply(unnamed), SyncApplyResult::waitingForDependencies);
  // Its newest entity deletes it while the note does not name it: still waiting.
  inboxRow(remote_.tombstone(SyncEntityType::attachment, "a-1", 2, 5));
  EXPECT_EQ(materializer_.apply(unnamed), SyncApplyResult::waitingForDependencies);
  EXPECT_EQ(revision("n-1"), -1);
  // A named one is written from its name alone, its file to follow.
  p.attachmentNames = std::map<std::string, std::string>{{"a-1", "photo.png"}};
  ASSERT_EQ(materializer_.apply(noteEntity(p, 1, 1)), SyncApplyResult::applied);
  EXPECT_EQ(scalar<std::string>("SELECT filename||'/'||ocrState FROM attachment WHERE id='a-1'"),
            "photo.png/pending");
}

// A picture its note's text unlinked here holds its name no longer: a pulled version naming
// another picture under that name takes it, and the one unlinked is deleted on the service too.
// A live picture of that name still refuses it.
TEST_F(SyncNoteApplyTest, APictureLetGoHereGivesItsNameToTheOnePulled) {
  SyncNotePayload p = notePayload("n-1", "# Trip\n![](photo.png)\n");
  p.attachmentIds = {"a-1"};
  p.attachmentNames = std::map<std::string, std::string>{{"a-1", "photo.png"}};
  ASSERT_EQ(materializer_.apply(noteEntity(p, 1, 1)), SyncApplyResult::applied);
  exec("INSERT INTO sync_entity_state(entityType,localId,entityId,serverRevision) "
       "VALUES('attachment','a-1','a-1',1)");
  // The link removed here: the row is deleted, its deletion waiting to go out.
  exec("UPDATE attachment SET deletedAt=updatedAt WHERE id='a-1'");

  p.attachmentIds = {"a-2"};
  p.attachmentNames = std::map<std::string, std::string>{{"a-2", "photo.png"}};
  ASSERT_EQ(materializer_.apply(noteEntity(p, 2, 2)), SyncApplyResult::applied);
  EXPECT_EQ(scalar<std::string>(
                "SELECT id FROM attachment WHERE noteId='n-1' AND deletedAt IS NULL"),
            "a-2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE id='a-1'"), 0);
  EXPECT_EQ(count("SELECT tombstone FROM sync_dirty WHERE entityType='attachment' AND "
                  "localId='a-1'"),
            1);

  p.attachmentIds = {"a-3"};
  p.attachmentNames = std::map<std::string, std::string>{{"a-3", "photo.png"}};
  EXPECT_EQ(test::kindOf<SyncApplyError>([&] { materializer_.apply(noteEntity(p, 3, 3)); }),
            SyncApplyError::Kind::identityCollision);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE id='a-2'"), 1);
}

// ---- locked notes

class LockedNoteApplyTest : public SyncNoteApplyTest {
 protected:
  LockedNoteApplyTest() { setNotesPassword(); }
};

TEST_F(LockedNoteApplyTest, EditsOnBothSidesMergeInsideTheSealOnlyWithTheKey) {
  ASSERT_EQ(
      materializer_.apply(noteEntity(lockedPayload("n-1", "one\nmid\ntwo\n", *notesKey_), 1, 1)),
      SyncApplyResult::applied);
  ASSERT_EQ(openedText("n-1"), "one\nmid\ntwo\n");
  const Bytes mine =
      LockedNotePayload{1, "one here\nmid\ntwo\n", {}, std::nullopt}.sealed(*notesKey_, "n-1");
  exec("UPDATE note SET encryptedPayload=? WHERE id='n-1'", mine);
  exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('note','n-1')");
  const SyncEntity change =
      noteEntity(lockedPayload("n-1", "one\nmid\ntwo there\n", *notesKey_), 2, 2);
  inboxRow(change);

  EXPECT_EQ(materializer_.apply(change), SyncApplyResult::waitingForUnlock);
  EXPECT_EQ(count("SELECT waitingForUnlock FROM sync_inbox"), 1);
  EXPECT_EQ(openedText("n-1"), "one here\nmid\ntwo\n");

  ASSERT_EQ(materializer_.apply(change, std::nullopt, access_), SyncApplyResult::applied);
  EXPECT_EQ(openedText("n-1"), "one here\nmid\ntwo there\n");
  EXPECT_EQ(text("n-1"), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 1);
}

// The other computer locked a note that a backup here holds in the clear: as the lock is
// finished, that backup gives way to one without the note's text.
TEST_F(LockedNoteApplyTest, ALockThatArrivesReplacesTheBackupHoldingTheNotesText) {
  const SyncNotePayload plain = notePayload("n-1", "# Secret\n\nThe door code is 4711.\n");
  ASSERT_EQ(materializer_.apply(noteEntity(plain, 1, 1)), SyncApplyResult::applied);
  const BackupPackage backups(LibraryBackup{db_, paths_}, temp_.path());
  const fs::path older = backups.createRolling();
  ASSERT_TRUE(backups.library.holdsNotePlaintext("n-1"));

  const SyncEntity locked = noteEntity(lockedPayload("n-1", plain.text, *notesKey_), 2, 2);
  inboxRow(locked);
  EXPECT_EQ(materializer_.apply(locked, std::nullopt, access_), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id='n-1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_FALSE(backups.library.holdsNotePlaintext("n-1"));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(openedText("n-1"), plain.text);
}

// The same while edits not yet saved keep every backup from being written: the lock is applied
// and waits, costing that note alone, so that a pulled note after it applies too; once the edits
// are saved, the next run's start finishes it.
TEST_F(LockedNoteApplyTest, ALockThatArrivesWhileABackupCannotBeWrittenWaitsAlone) {
  const SyncNotePayload plain = notePayload("n-1", "# Secret\n\nThe door code is 4711.\n");
  ASSERT_EQ(materializer_.apply(noteEntity(plain, 1, 1)), SyncApplyResult::applied);
  const BackupPackage backups(LibraryBackup{db_, paths_}, temp_.path());
  backups.createRolling();
  const fs::path journal = paths_.journalURL() / "n-draft.jsonl";
  fs::create_directories(journal.parent_path());
  std::ofstream(journal) << "{\"edit\":\"not yet saved\"}\n";

  const SyncEntity locked = noteEntity(lockedPayload("n-1", plain.text, *notesKey_), 2, 2);
  inboxRow(locked);
  EXPECT_EQ(materializer_.apply(locked, std::nullopt, access_), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id='n-1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 1);
  EXPECT_EQ(materializer_.apply(noteEntity(notePayload("n-2", "# Other\n"), 3, 1)),
            SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id='n-2'"), 1);

  fs::remove(journal);
  const auto unfinished = SyncMaterializer::finishInterruptedWork(db_, paths_);
  EXPECT_TRUE(unfinished.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_FALSE(backups.library.holdsNotePlaintext("n-1"));
  EXPECT_EQ(openedText("n-1"), plain.text);
}

// A locked version applied over the note locked here leaves it the rows it lists, as the
// sealed text cannot let the others go; a row with a change of its own here stays for it.
TEST_F(LockedNoteApplyTest, ALockedVersionLeavesTheLockedNoteTheRowsItLists) {
  ASSERT_EQ(materializer_.apply(noteEntity(lockedPayload("n-1", "trip", *notesKey_), 1, 1),
                                std::nullopt, access_),
            SyncApplyResult::applied);
  for (const char* id : {"a-gone", "a-mine"})
    exec("INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,ocrState) "
         "VALUES(?,'n-1',?,?,'2026-12-01 10:00:00.000','2026-12-01 10:00:00.000','locked')",
         id, std::string(id) + ".mch", std::string(id) + ".mch");
  // Only the second one has a change here that waits to be pushed.
  exec("DELETE FROM sync_dirty WHERE NOT (entityType='attachment' AND localId='a-mine')");
  ASSERT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 1);
  const SyncEntity change = noteEntity(lockedPayload("n-1", "trip there", *notesKey_), 2, 2);
  inboxRow(change);
  ASSERT_EQ(materializer_.apply(change, std::nullopt, access_), SyncApplyResult::applied);
  EXPECT_EQ(openedText("n-1"), "trip there");
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(id) FROM attachment"), "a-mine");
}

TEST_F(LockedNoteApplyTest, ALockedRemoteWithoutAnyPasswordHereWaitsForUnlock) {
  exec("DELETE FROM crypto_envelope");
  const SyncEntity entity = noteEntity(lockedPayload("n-1", "x", *notesKey_), 1, 1);
  inboxRow(entity);
  EXPECT_EQ(materializer_.apply(entity, std::nullopt, access_), SyncApplyResult::waitingForUnlock);
  EXPECT_EQ(count("SELECT waitingForUnlock FROM sync_inbox"), 1);
  EXPECT_EQ(revision("n-1"), -1);
}

TEST_F(LockedNoteApplyTest, ANoteDeletedHereAndChangedThereComesBackAsALockedCopy) {
  // Never synced, deleted here: only its pending deletion is left.
  exec("INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES('note','n-1',1,1)");
  const SyncEntity change = noteEntity(notePayload("n-1", "# Plan\nthere\n"), 1, 1);
  inboxRow(change);
  EXPECT_EQ(materializer_.apply(change), SyncApplyResult::waitingForUnlock);
  ASSERT_EQ(materializer_.apply(change, std::nullopt, access_), SyncApplyResult::applied);
  const std::string copy = SyncNoteMerge::conflictID("n-1", "m-remote", 1);
  EXPECT_EQ(scalar<std::string>("SELECT title FROM note WHERE id=?", copy), "Locked note");
  EXPECT_EQ(text(copy), "");
  EXPECT_EQ(openedText(copy), "# Plan\nthere\n");
  EXPECT_EQ(count("SELECT tombstone FROM sync_dirty WHERE localId='n-1'"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT tombstone FROM sync_dirty WHERE localId=?", copy), 0);
}

// Notes locked elsewhere and deleted for good there while this device, the lock not yet come,
// holds them open: each with a picture, its file here and nothing of it waiting to go.
class LockedDeletionApplyTest : public LockedNoteApplyTest {
 protected:
  static constexpr const char* kTaken = "# Plan\n![](photo.png)\n";
  static constexpr const char* kEdited = "# Plan\nmore\n![](photo.png)\n";
  // The row the link of the note's text was given.
  std::string pictureOf(const std::string& id) {
    return scalar<std::string>("SELECT id FROM attachment WHERE noteId=?", id).value_or("");
  }
  void takeOpen(const std::string& id, std::int64_t sequence) {
    ASSERT_EQ(materializer_.apply(noteEntity(notePayload(id, kTaken), 1, sequence)),
              SyncApplyResult::applied);
    ASSERT_FALSE(pictureOf(id).empty());
    writeFile(paths_.attachmentsURL() / id / "photo.png", "picture bytes");
    exec("DELETE FROM sync_dirty");
  }
  // The picture sealed with the note: its open file gone, its sealed one in its place.
  void expectPictureSealed(const std::string& id) {
    EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / id / "photo.png"));
    EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / id / (pictureOf(id) + ".mch")));
  }
  std::int64_t dirty(const std::string& type, const std::string& id) {
    return scalar<std::int64_t>(
               "SELECT COUNT(*) FROM sync_dirty WHERE entityType=? AND localId=? AND tombstone=0",
               type, id)
        .value_or(-1);
  }
};

// An open edit here made on the version before the lock brings the note back locked, its text
// and picture inside the seal, waiting alone for the notes key where it is not open. A lock this
// device took off itself, or a deletion of an open version, leaves the edit open.
TEST_F(LockedDeletionApplyTest, AnOpenEditKeptOverItComesBackLocked) {
  takeOpen("n-1", 1);
  editLocally("n-1", kEdited);
  const SyncEntity deletion = remote_.tombstone(SyncEntityType::note, "n-1", 3, 2, true);
  inboxRow(deletion);
  EXPECT_EQ(materializer_.apply(deletion), SyncApplyResult::waitingForUnlock);
  EXPECT_EQ(count("SELECT waitingForUnlock FROM sync_inbox"), 1);
  EXPECT_EQ(text("n-1"), kEdited);

  ASSERT_EQ(materializer_.apply(deletion, std::nullopt, access_), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id='n-1' AND location='notes'"), 1);
  EXPECT_EQ(text("n-1"), "");
  EXPECT_EQ(openedText("n-1"), kEdited);
  EXPECT_EQ(dirty("note", "n-1"), 1);
  EXPECT_EQ(dirty("attachment", pictureOf("n-1")), 1);
  expectPictureSealed("n-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 1);

  takeOpen("n-2", 3);
  editLocally("n-2", kEdited);
  ASSERT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::note, "n-2", 3, 4), std::nullopt,
                                access_),
            SyncApplyResult::applied);
  EXPECT_EQ(text("n-2"), kEdited);
  ASSERT_EQ(materializer_.apply(noteEntity(lockedPayload("n-3", "# Plan\n", *notesKey_), 1, 5),
                                std::nullopt, access_),
            SyncApplyResult::applied);
  exec("UPDATE note SET isLocked=0, encryptedPayload=NULL, text=?, title='Plan' WHERE id='n-3'",
       std::string(kEdited));
  exec("INSERT OR REPLACE INTO sync_dirty(entityType,localId) VALUES('note','n-3')");
  ASSERT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::note, "n-3", 3, 6, true),
                                std::nullopt, access_),
            SyncApplyResult::applied);
  EXPECT_EQ(text("n-3"), kEdited);
}

// A note whose deletion this library took before, kept in its trash and edited there, meets a
// later deletion of the version locked elsewhere meanwhile: the edit comes back locked, as over
// the version it was made on. The later deletion of an open version leaves it open.
TEST_F(LockedDeletionApplyTest, AnEditInTheTrashOverAnEarlierDeletionComesBackLocked) {
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked);
    const std::string id = locked ? "n-locked" : "n-open";
    takeOpen(id, locked ? 10 : 1);
    ASSERT_EQ(materializer_.apply(remote_.tombstone(SyncEntityType::note, id, 2, locked ? 11 : 2)),
              SyncApplyResult::applied);
    const auto lockedInTrash = [&] {
      return scalar<std::int64_t>("SELECT isLocked FROM note WHERE id=? AND location='trash'", id);
    };
    ASSERT_EQ(lockedInTrash(), 0);
    editLocally(id, kEdited);
    const SyncEntity deletion = remote_.tombstone(SyncEntityType::note, id, 4, locked ? 12 : 3,
                                                  locked);
    inboxRow(deletion);
    if (locked) {
      EXPECT_EQ(materializer_.apply(deletion), SyncApplyResult::waitingForUnlock);
    }
    ASSERT_EQ(materializer_.apply(deletion, std::nullopt, access_), SyncApplyResult::applied);
    EXPECT_EQ(lockedInTrash(), locked ? 1 : 0);
    EXPECT_EQ(text(id), locked ? "" : kEdited);
    EXPECT_EQ(dirty("note", id), 1);
    if (locked) {
      EXPECT_EQ(openedText(id), kEdited);
      expectPictureSealed(id);
    }
  }
}

// The note unchanged here goes to the trash as any pulled deletion moves it there, sealed with
// its picture, and stays there alone: nothing of it goes out over the deletion.
TEST_F(LockedDeletionApplyTest, AnUnchangedNoteGoesToTheTrashSealed) {
  takeOpen("n-1", 1);
  const SyncEntity deletion = remote_.tombstone(SyncEntityType::note, "n-1", 3, 2, true);
  inboxRow(deletion);
  EXPECT_EQ(materializer_.apply(deletion), SyncApplyResult::waitingForUnlock);
  EXPECT_EQ(text("n-1"), kTaken);

  ASSERT_EQ(materializer_.apply(deletion, std::nullopt, access_), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id='n-1' AND location='trash' AND "
                  "trashedAt IS NOT NULL"),
            1);
  EXPECT_EQ(openedText("n-1"), kTaken);
  expectPictureSealed("n-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 0);
}

// The same, its picture removed from the service with the note: sealed here with the note, it
// stays with it, and nothing goes out over the deletion until the note is changed here.
TEST_F(LockedDeletionApplyTest, AnUnchangedNoteSendsNoPictureTheServiceRemoved) {
  takeOpen("n-1", 1);
  const std::string picture = pictureOf("n-1");
  inboxRow(remote_.tombstone(SyncEntityType::attachment, picture, 2, 2));
  const SyncEntity deletion = remote_.tombstone(SyncEntityType::note, "n-1", 3, 3, true);
  inboxRow(deletion);
  ASSERT_EQ(materializer_.apply(deletion, std::nullopt, access_), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id='n-1' AND location='trash'"), 1);
  expectPictureSealed("n-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty"), 0);
}

// ---- a deletion for good here of a version pulled from another device

// Versions another device sent, inline or as the service hands out one too large to go inline:
// its sealed box in object storage, which this device reads once and does not keep.
class PulledDeletionTest : public LockedNoteApplyTest {
 protected:
  PulledDeletionTest()
      : blobs_(std::make_shared<test::FolderBlobs>()),
        pulled_(db_, paths_, SyncPayloadReader(test::kApplyAccount, remote_.vaultKey(), blobs_)),
        queue_(db_) {
    queue_.enable(test::kApplyAccount);
  }
  SyncEntity outOfLine(const SyncEntity& inlined) {
    const std::string box = SyncWire::base64URLDecode(*inlined.mutation.ciphertext);
    const std::string hash = SyncWire::contentHash(box);
    const fs::path stored = paths_.root / "uploads" / hash;
    writeFile(stored, box);
    blobs_->add(hash, stored);
    SyncEntity sent = inlined;
    sent.mutation = SyncMutation::make(inlined.mutation.mutationId, SyncEntityType::note,
                                       inlined.mutation.entityId, inlined.mutation.parentRevision,
                                       false, std::nullopt, hash, {hash});
    return sent;
  }
  // The note's next change this device sends, the key bundle's and the others' queued before.
  std::optional<SyncMutation> sentNext(const std::string& id) {
    std::optional<SyncMutation> next = queue_.enqueueNext(remote_.vaultKey());
    while (next && next->entityId != id) next = queue_.enqueueNext(remote_.vaultKey());
    return next;
  }
  // What the proof of the note's deletion for good here says.
  std::string deletedHere(const std::string& id) {
    exec("DELETE FROM note WHERE id=?", id);
    const std::optional<SyncMutation> deletion = sentNext(id);
    if (!deletion || !deletion->tombstone) return "no deletion";
    return NoteCipher::open(SyncWire::base64URLDecode(*deletion->ciphertext), remote_.vaultKey(),
                            SyncWire::associatedData(test::kApplyAccount, SyncEntityType::note, id));
  }

  std::shared_ptr<test::FolderBlobs> blobs_;
  SyncMaterializer pulled_;
  SyncQueue queue_;
};

// Deleted for good here, a note whose last version taken came locked from another device says
// so in its proof whether that version came inline or out of line, so that an open edit
// elsewhere that meets only the deletion comes back locked; an open one's says open. A version
// taken before this device kept what it took still reads from its box, and a version this device
// sent over one it took is read as sent.
TEST_F(PulledDeletionTest, ItsProofSaysWhetherThePulledVersionWasLocked) {
  const struct {
    const char* id;
    bool locked;
    bool outOfLine;
    bool takenBefore;  // by a build that kept nothing of what it took
  } cases[] = {{"open-far", false, true, false},
               {"locked-near", true, false, false},
               {"locked-far", true, true, false},
               {"locked-near-before", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const SyncEntity sent = noteEntity(
        c.locked ? lockedPayload(c.id, "# Plan\nsecret\n", *notesKey_) : notePayload(c.id, "# Plan\n"),
        1, 1, std::string("m-") + c.id);
    ASSERT_EQ(pulled_.apply(c.outOfLine ? outOfLine(sent) : sent, std::nullopt, access_),
              SyncApplyResult::applied);
    if (c.takenBefore)
      exec("UPDATE sync_shadow SET takenLocked=NULL WHERE entityId=?", std::string(c.id));
    EXPECT_EQ(deletedHere(c.id), SyncDeletionProof::plaintext(1, c.locked));
  }

  // Unlocked here and sent over the locked version it took, then deleted for good.
  ASSERT_EQ(pulled_.apply(outOfLine(noteEntity(lockedPayload("mine", "# Mine\n", *notesKey_), 1,
                                                2, "m-mine")),
                          std::nullopt, access_),
            SyncApplyResult::applied);
  access_->removeLock("mine");
  const std::optional<SyncMutation> unlocked = sentNext("mine");
  ASSERT_TRUE(unlocked && !unlocked->tombstone);
  queue_.recordAccepted({*unlocked, unlocked->parentRevision + 1, 3, 1'765'000'000'000});
  EXPECT_EQ(deletedHere("mine"), SyncDeletionProof::plaintext(2, false));
}

// ---- a capture open while a pulled version locks its note

class CaptureLockApplyTest : public LockedNoteApplyTest {
 protected:
  CaptureLockApplyTest() {
    EXPECT_EQ(materializer_.apply(noteEntity(notePayload("n-cap", "# Voice\nsaid so far\n"), 1, 1)),
              SyncApplyResult::applied);
    fs::create_directories(recording_.parent_path());
    writeFile(recording_, "audio");
    writeFile(journal_, "");
    writeFile(unreplayed_, "{\"edit\":1}\n");
    guard_ = CaptureLockGuard::create("n-cap", recording_, store_, true, nullptr);
  }
  ~CaptureLockApplyTest() override { guard_->end(); }

  bool captureFilesKept() const {
    return fs::exists(recording_) && fs::exists(journal_) && fs::exists(unreplayed_);
  }

  const fs::path recording_ = paths_.recordingsURL() / "n-cap" / "capture.m4a";
  const fs::path journal_ = paths_.journalURL() / "n-cap.jsonl";
  const fs::path unreplayed_ = paths_.journalURL() / "n-cap.jsonl.unreplayed.2";
  std::shared_ptr<CaptureLockGuard> guard_;
};

TEST_F(CaptureLockApplyTest, AFailedLockingWriteLeavesTheCaptureAsItWas) {
  // The note's binding to another entity makes the write fail after the note was written.
  exec("UPDATE sync_entity_state SET entityId='n-other' WHERE localId='n-cap'");
  const SyncEntity locking = noteEntity(lockedPayload("n-cap", "sealed", *notesKey_), 2, 2);
  EXPECT_EQ(test::errorOf<SyncApplyError>([&] {
              materializer_.apply(locking, std::nullopt, access_);
            })->kind(),
            SyncApplyError::Kind::identityCollision);
  EXPECT_TRUE(captureFilesKept());
  EXPECT_FALSE(guard_->lockStarted());
  EXPECT_EQ(text("n-cap"), "# Voice\nsaid so far\n");
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id='n-cap'"), 0);

  exec("UPDATE sync_entity_state SET entityId='n-cap' WHERE localId='n-cap'");
  ASSERT_EQ(materializer_.apply(locking, std::nullopt, access_), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id='n-cap'"), 1);
  EXPECT_TRUE(guard_->isCleaned());
  EXPECT_FALSE(fs::exists(recording_));
  EXPECT_FALSE(fs::exists(unreplayed_));
}

TEST_F(CaptureLockApplyTest, JournalledCaptureEditsMakeTheLockWait) {
  writeFile(journal_, "{\"edit\":2}\n");
  const SyncEntity locking = noteEntity(lockedPayload("n-cap", "sealed", *notesKey_), 2, 2);
  EXPECT_EQ(materializer_.apply(locking, std::nullopt, access_),
            SyncApplyResult::waitingForDependencies);
  EXPECT_TRUE(captureFilesKept());
  EXPECT_FALSE(guard_->lockStarted());
  writeFile(journal_, "");
}

}  // namespace
}  // namespace kivo

// ---- the note writer and its attachment files

namespace kivo {
namespace {

class NoteWriterTest : public test::NoteApplyTest {
 protected:
  SyncApplyResult commit(const SyncNotePayload& p, const SyncMaterializer::Downloads& downloads,
                         std::int64_t revision = 1) {
    return materializer_.commitNote(noteEntity(p, revision, revision), std::nullopt, std::nullopt,
                                    p, std::nullopt, nullptr, downloads);
  }
  static SyncNotePayload withAttachments(SyncNotePayload p,
                                         const SyncMaterializer::Downloads& downloads) {
    std::map<std::string, std::string> names;
    for (const auto& d : downloads) {
      p.attachmentIds.push_back(d.payload.id);
      names.emplace(d.payload.id, d.payload.filename);
    }
    p.attachmentNames = names;
    return p;
  }
  std::string row(const std::string& id) {
    return scalar<std::string>(
               "SELECT filename||'/'||ocrState||'/'||coalesce(ocrVersion,'-')||'/'||"
               "coalesce(sha256,'-')||'/'||coalesce(byteSize,'-') FROM attachment WHERE id=?",
               id)
        .value_or("<none>");
  }
};

TEST_F(NoteWriterTest, DownloadedFilesAreInstalledWithTheirRowsAfterTheCommit) {
  auto scan = download("a-1", "n-1", "scan.png", "scanned page");
  scan.payload.ocrText = "page text";
  auto photo = download("a-2", "n-1", "photo.png", "picture bytes");
  photo.entity = remote_.entity(SyncEntityType::attachment, "a-2", toJSON(photo.payload), 1, 9);
  const SyncNotePayload p = withAttachments(notePayload("n-1", "# Trip\n"), {scan, photo});
  ASSERT_EQ(commit(p, {scan, photo}), SyncApplyResult::applied);

  EXPECT_EQ(row("a-1"), "scan.png/done/-1/" + scan.payload.fileHash + "/12");
  EXPECT_EQ(row("a-2"), "photo.png/pending/-/" + photo.payload.fileHash + "/13");
  EXPECT_EQ(fileText(paths_.attachmentsURL() / "n-1" / "photo.png"), "picture bytes");
  EXPECT_EQ(fileText(paths_.attachmentsURL() / "n-1" / "scan.png"), "scanned page");
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch") +
                count("SELECT COUNT(*) FROM privacy_transition"),
            0);
  // Only the file that came from the note's snapshot is pushed back; both blobs count as
  // uploaded, and the attachment's own entity is recorded.
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(localId) FROM sync_dirty WHERE "
                                "entityType='attachment'"),
            "a-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_blob_state WHERE uploaded=1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow WHERE entityType='attachment'"), 1);
}

TEST_F(NoteWriterTest, AnAttachmentOfAnotherNoteRollsTheWholeWriteBack) {
  insert("n-other", "# Other");
  exec(
      "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,ocrState) "
      "VALUES('a-1','n-other','photo.png','photo.png',?,?,'pending')",
      at(0), at(0));
  const auto photo = download("a-1", "n-1", "photo.png", "picture bytes");
  const SyncNotePayload p = withAttachments(notePayload("n-1", "# Trip\n"), {photo});
  // Already pushed: no local change of it waits.
  exec("DELETE FROM sync_dirty");
  EXPECT_EQ(test::errorOf<SyncApplyError>([&] { commit(p, {photo}); })->kind(),
            SyncApplyError::Kind::identityCollision);
  EXPECT_EQ(revision("n-1"), -1);
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / "n-1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
  EXPECT_TRUE(!fs::exists(paths_.attachmentsURL() / ".staging") ||
              fs::is_empty(paths_.attachmentsURL() / ".staging"));
}

TEST_F(NoteWriterTest, ALockedCopyReSealsAPlainDownloadOnlyWhenItIsTheFileDescribed) {
  setNotesPassword();
  const auto photo = download("a-1", "n-1", "photo.png", "picture bytes");
  Note copy;
  copy.id = "n-copy";
  copy.isLocked = true;
  const std::string name = SyncLockedNoteMerge::copiedAttachmentID("a-1", "n-copy") + ".mch";
  const fs::path out = paths_.root / "out.mch";
  materializer_.produceAttachmentFile(name, out, {photo}, true, copy, notesKey_);
  EXPECT_EQ(ChunkedCipher::decryptData(out, *notesKey_, name, 1 << 20), "picture bytes");
  // A copy answers to its own name only.
  EXPECT_EQ(test::errorOf<SyncProtocolError>([&] {
              materializer_.produceAttachmentFile("photo.png", out, {photo}, true, copy, notesKey_);
            })->kind(),
            SyncProtocolError::Kind::invalidPayload);
  for (const auto& change : {+1, 0}) {
    auto wrong = photo;
    wrong.payload.fileBytes += change;
    if (change == 0) wrong.payload.fileHash = std::string(64, '0');
    const fs::path bad = paths_.root / "bad.mch";
    EXPECT_EQ(test::errorOf<SyncProtocolError>([&] {
                materializer_.produceAttachmentFile(name, bad, {wrong}, true, copy, notesKey_);
              })->kind(),
              SyncProtocolError::Kind::invalidPayload);
    EXPECT_FALSE(fs::exists(bad));
  }
  EXPECT_EQ(test::errorOf<NotePrivacyError>([&] {
              materializer_.produceAttachmentFile(name, out, {photo}, true, copy, std::nullopt);
            })->kind(),
            NotePrivacyError::Kind::accessRevoked);
}

}  // namespace
}  // namespace kivo
