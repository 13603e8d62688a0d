// Pulled attachments on their own road: installed with their rows after the commit, deleted,
// kept when the local file already is the server's, kept twice when they really differ, made to
// wait while the note is busy, and announced to other processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "backuppackage/backup_package.h"
#include "crypto/note_privacy_error.h"
#include "db/change_notifier.h"
#include "foundation/log.h"
#include "privacy/locked_note_payload.h"
#include "syncapply/attachment_fixture.h"
#include "test_support/change_watcher.h"
#include "test_support/child_process.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::AttachmentApplyTest;

// What the step hook saw of the note folder while the write was open, and whether it throws.
struct StagedView {
  fs::path watched;
  std::optional<bool> installedDuringWrite;
  bool fail = false;
};
StagedView stagedView;

void watchStaging(const char* step, const std::string&) {
  if (std::string(step) != "attachmentStaged") return;
  stagedView.installedDuringWrite = fs::exists(stagedView.watched);
  if (stagedView.fail) throw std::runtime_error("stopped after staging");
}

class SyncAttachmentApplyTest : public AttachmentApplyTest {
 protected:
  SyncAttachmentApplyTest() {
    stagedView = {};
    SyncMaterializer::setStepHook(&watchStaging);
  }
  ~SyncAttachmentApplyTest() override { SyncMaterializer::setStepHook(nullptr); }
  // Each case of a table starts from a library with no notes and nothing synced.
  void forgetNotesAndSyncState() {
    synced([&] {
      for (const char* table :
           {"note", "attachment", "sync_shadow", "sync_inbox", "sync_dirty", "sync_entity_state"})
        exec((std::string("DELETE FROM ") + table).c_str());
    });
  }
};

TEST_F(SyncAttachmentApplyTest, APulledFileIsInstalledAfterTheCommitWithItsRecognitionState) {
  setNotesPassword();
  struct Case {
    const char* name;
    std::optional<std::string> ocrText;
    bool locked;
    const char* ocrState;
  };
  const Case cases[] = {
      {"without text", std::nullopt, false, "pending"},
      {"with text", "Harbour at dusk", false, "done"},
      {"locked", std::nullopt, true, "locked"},
  };
  int sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string noteId = std::string("n-") + std::to_string(++sequence);
    const std::string id = "a-" + noteId;
    const std::string filename = c.locked ? id + ".mch" : "photo.png";
    noteHere(noteId, "# Trip\n![](" + filename + ")\n", c.locked);
    const std::string content =
        c.locked ? lockedFile("sea photo", filename) : std::string("sea photo");
    SyncAttachmentPayload p = uploaded(id, noteId, filename, content, c.locked);
    p.ocrText = c.ocrText;
    const SyncEntity entity = attachmentEntity(p, 1, sequence);
    inboxRow(entity);
    stagedView.watched = paths_.attachmentsURL() / noteId / filename;

    ASSERT_EQ(attachments_.apply(entity), SyncApplyResult::applied);
    EXPECT_EQ(stagedView.installedDuringWrite, false);
    EXPECT_EQ(noteFile(noteId, filename), content);
    EXPECT_EQ(scalar<std::string>("SELECT ocrState FROM attachment WHERE id=?", id), c.ocrState);
    EXPECT_EQ(scalar<std::string>("SELECT sha256 FROM attachment WHERE id=?", id),
              c.locked ? std::nullopt : std::optional<std::string>(p.fileHash));
    EXPECT_EQ(scalar<std::int64_t>("SELECT byteSize FROM attachment WHERE id=?", id),
              c.locked ? std::nullopt : std::optional<std::int64_t>(p.fileBytes));
    EXPECT_EQ(scalar<std::string>("SELECT noteId FROM attachment WHERE id=?", id), noteId);
    // The blob counts as present and uploaded, so this device never encrypts the file again.
    EXPECT_EQ(scalar<std::int64_t>("SELECT uploaded FROM sync_blob_state WHERE hash=?", p.blobHash),
              1);
    EXPECT_EQ(scalar<std::int64_t>(
                  "SELECT generation FROM sync_attachment_cache WHERE attachmentId=?", id),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT serverRevision FROM sync_entity_state WHERE "
                                   "entityType='attachment' AND localId=?",
                                   id),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE entityType IN ('note','attachment')"),
              0);
    EXPECT_EQ(count("SELECT applying FROM sync_control"), 0);
    EXPECT_TRUE(stagingLeftovers().empty());
  }
  EXPECT_TRUE(posted());
}

TEST_F(SyncAttachmentApplyTest, AChangedLocalFileMeetsTheServersVersionOnlyWhenTheyDiffer) {
  struct Case {
    const char* name;
    const char* local;
    bool conflict;
  };
  const Case cases[] = {{"same content", "sea photo", false}, {"different", "my photo", true}};
  int sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string noteId = std::string("n-") + std::to_string(++sequence);
    const std::string id = "a-" + noteId;
    noteHere(noteId, "# Trip\n![](photo.png)\n");
    localAttachment(id, noteId, "photo.png", c.local);
    markAttachmentDirty(id);
    const SyncEntity entity =
        attachmentEntity(uploaded(id, noteId, "photo.png", "sea photo"), 1, sequence);
    inboxRow(entity);

    ASSERT_EQ(attachments_.apply(entity), SyncApplyResult::applied);
    const std::string conflictId = SyncNoteMerge::conflictID(id, "m-remote", 1);
    // The local file and its pending change stay either way.
    EXPECT_EQ(noteFile(noteId, "photo.png"), c.local);
    EXPECT_EQ(
        scalar<std::int64_t>(
            "SELECT generation FROM sync_dirty WHERE entityType='attachment' AND localId=?", id),
        1);
    if (!c.conflict) {
      EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note WHERE id=?", conflictId), 0);
      continue;
    }
    EXPECT_EQ(text(conflictId), "# Attachment conflict\n\n![](photo.png)\n");
    EXPECT_EQ(scalar<std::string>("SELECT title FROM note WHERE id=?", conflictId),
              "Attachment conflict");
    EXPECT_EQ(noteFile(conflictId, "photo.png"), "sea photo");
    EXPECT_EQ(scalar<std::string>("SELECT originalNoteId||'/'||rejectedMutationId||'/'||"
                                  "remoteRevision FROM sync_conflict WHERE noteId=?",
                                  conflictId),
              noteId + "/m-remote/1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE entityType='note'"), 1);

    // The same entity met again (its shadow gone) finds the conflict note already there.
    exec("DELETE FROM sync_shadow");
    inboxRow(entity);
    ASSERT_EQ(attachments_.apply(entity), SyncApplyResult::applied);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE title='Attachment conflict'"), 1);
  }
}

TEST_F(SyncAttachmentApplyTest, AWriteThatFailsAfterStagingLeavesNothingStagedOrWritten) {
  noteHere("n-1", "# Trip\n![](photo.png)\n");
  localAttachment("a-1", "n-1", "photo.png", "old photo");
  exec(
      "INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
      "VALUES('attachment','a-1',1,1,?)",
      wire(attachmentEntity(uploaded("a-1", "n-1", "photo.png", "old photo"), 1, 1)));
  const SyncEntity entity =
      attachmentEntity(uploaded("a-1", "n-1", "photo.png", "new photo"), 2, 2);
  inboxRow(entity);
  stagedView.watched = paths_.attachmentsURL() / "n-1" / "photo.png";
  stagedView.fail = true;

  EXPECT_THROW(attachments_.apply(entity), std::runtime_error);
  EXPECT_TRUE(stagingLeftovers().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
  EXPECT_EQ(noteFile("n-1", "photo.png"), "old photo");
  EXPECT_EQ(count("SELECT serverRevision FROM sync_shadow"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_inbox"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_blob_state"), 0);

  // Nothing of the failed write is in the way of the next attempt.
  stagedView.fail = false;
  ASSERT_EQ(attachments_.apply(entity), SyncApplyResult::applied);
  EXPECT_EQ(noteFile("n-1", "photo.png"), "new photo");
}

TEST_F(SyncAttachmentApplyTest, ADeletionKeepsADirtyAttachmentAndMarksAnotherDeleted) {
  noteHere("n-1", "# Trip\n![](kept.png)\n![](gone.png)\n");
  localAttachment("a-kept", "n-1", "kept.png", "k");
  localAttachment("a-gone", "n-1", "gone.png", "g");
  markAttachmentDirty("a-kept");
  for (const char* id : {"a-kept", "a-gone"}) {
    SCOPED_TRACE(id);
    const SyncEntity gone = remote_.tombstone(SyncEntityType::attachment, id, 2, 2);
    ASSERT_EQ(attachments_.apply(gone), SyncApplyResult::applied);
    EXPECT_EQ(scalar<std::int64_t>("SELECT serverRevision FROM sync_shadow WHERE entityId=?",
                                   std::string(id)),
              2);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE id='a-kept' AND deletedAt IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE id='a-gone' AND deletedAt IS NOT NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE localId='a-kept'"), 1);
  EXPECT_EQ(blobs_->downloads(), 0);
}

TEST_F(SyncAttachmentApplyTest, ABusyNoteOrAPendingChangeMakesThePulledFileWait) {
  struct Case {
    const char* name;
    const char* setup;
    SyncApplyResult result;
    int downloads;  // a missing note waits before anything is fetched
  };
  const Case cases[] = {
      {"a change waiting in the outbox",
       "INSERT INTO sync_outbox(mutationId,entityType,localId,generation,wireMutation) "
       "VALUES('m-local','attachment','a-1',1,x'7b7d')",
       SyncApplyResult::waitingForUpload, 1},
      {"a staged batch of the note",
       "INSERT INTO staging_batch(id,noteId,replacing,filenames,createdAt) "
       "VALUES('b-1','n-1',0,'[]','2026-01-01 00:00:00.000')",
       SyncApplyResult::waitingForDependencies, 1},
      {"the note being locked",
       "INSERT INTO privacy_transition(noteId,targetLocked,filenames) "
       "VALUES('n-1',1,'[]')",
       SyncApplyResult::waitingForDependencies, 1},
      {"another name for the attachment here",
       "UPDATE attachment SET filename='renamed.png',filenameKey='renamed.png' WHERE id='a-1'",
       SyncApplyResult::waitingForDependencies, 1},
      {"a note that is not here", "DELETE FROM note WHERE id='n-1'",
       SyncApplyResult::waitingForDependencies, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synced([&] {
      exec("DELETE FROM note");
      exec("DELETE FROM attachment");
      exec("DELETE FROM sync_outbox");
      exec("DELETE FROM staging_batch");
      exec("DELETE FROM privacy_transition");
    });
    noteHere("n-1", "# Trip\n![](photo.png)\n");
    localAttachment("a-1", "n-1", "photo.png", "old photo");
    synced([&] { exec(c.setup); });
    const int before = blobs_->downloads();
    const SyncEntity entity =
        attachmentEntity(uploaded("a-1", "n-1", "photo.png", "new photo"), 1, 1);
    EXPECT_EQ(attachments_.apply(entity), c.result);
    EXPECT_EQ(blobs_->downloads() - before, c.downloads);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE sha256 IS NOT NULL"), 0);
    EXPECT_TRUE(stagingLeftovers().empty());
  }
}

// A locked note's picture reaching the note here unlocked, whose version stored before or after
// the picture is unlocked too and does not list it, belongs to the locked version that lost: it
// is acknowledged (its shadow recorded), with no row and no download. Each thing that still
// lets the lock come makes it wait.
TEST_F(SyncAttachmentApplyTest, APictureOfALockedVersionThatLostIsAcknowledgedWithoutARow) {
  struct Case {
    const char* name;
    std::int64_t noteSequence;  // of the note's version here; the picture's is 3
    bool listed;                // by that version
    const char* setup;
    SyncApplyResult result;
    bool deleted = false;  // that version is the note's deletion for good
  };
  const Case cases[] = {
      {"an unlocked version after it", 5, false, "", SyncApplyResult::applied},
      // The locked version that names it met that version and was turned down.
      {"the note's version from before it", 2, false, "", SyncApplyResult::applied},
      {"the note's version from before it that lists it", 2, true, "",
       SyncApplyResult::waitingForDependencies},
      {"a version after it that lists it", 5, true, "", SyncApplyResult::waitingForDependencies},
      {"a newer version of the note to apply",
       5, false,
       "INSERT INTO sync_inbox(sequence,entityType,entityId,serverRevision,wireEntity) "
       "VALUES(9,'note','n-1',3,x'7b7d')",
       SyncApplyResult::waitingForDependencies},
      {"a change of it here", 5, false,
       "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) "
       "VALUES('attachment','a-1',1,0)",
       SyncApplyResult::waitingForDependencies},
      // The unlocked picture applied here before the note's text unlinked it.
      {"a row of it its note's text deleted", 5, false,
       "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,deletedAt) "
       "VALUES('a-1','n-1','photo.png','photo.png','2026-12-01 10:00:00.000',"
       "'2026-12-01 10:00:00.000','2026-12-02 10:00:00.000')",
       SyncApplyResult::applied},
      {"its deletion for good after it, the note kept in this trash", 5, false,
       "UPDATE note SET location='trash' WHERE id='n-1'", SyncApplyResult::applied, true},
      {"its deletion for good from before it", 2, false,
       "UPDATE note SET location='trash' WHERE id='n-1'", SyncApplyResult::waitingForDependencies,
       true},
      {"a row of it here", 5, false,
       "INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt) "
       "VALUES('a-1','n-1','photo.png','photo.png','2026-12-01 10:00:00.000',"
       "'2026-12-01 10:00:00.000')",
       SyncApplyResult::waitingForDependencies},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetNotesAndSyncState();
    noteHere("n-1", "# Trip\n");
    SyncNotePayload version = test::notePayload("n-1", "# Trip\n");
    if (c.listed) {
      version.attachmentIds = {"a-1"};
      version.attachmentNames = std::map<std::string, std::string>{{"a-1", "photo.png"}};
    }
    const SyncEntity note =
        c.deleted ? remote_.tombstone(SyncEntityType::note, "n-1", 2, c.noteSequence)
                  : remote_.entity(SyncEntityType::note, "n-1", toJSON(version), 2, c.noteSequence);
    exec("INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
         "VALUES('note','n-1',2,?,?)",
         c.noteSequence, wire(note));
    if (*c.setup) synced([&] { exec(c.setup); });
    const int before = blobs_->downloads();
    const char* const kRowsSQL = "SELECT COUNT(*) FROM attachment";
    const char* const kLiveRowsSQL = "SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL";
    const std::int64_t rows = count(kRowsSQL);
    const std::int64_t liveRows = count(kLiveRowsSQL);
    const SyncEntity entity = attachmentEntity(
        uploaded("a-1", "n-1", "a-1.mch", "sealed photo", true), 1, 3);
    const ScopedLogCapture log;
    EXPECT_EQ(attachments_.apply(entity), c.result);
    const bool taken = c.result == SyncApplyResult::applied;
    // A wait says what it waits for, as nothing else shows why the picture is not there.
    EXPECT_EQ(log.count(LogLevel::debug, "attachment a-1 waits for note n-1"), taken ? 0u : 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow WHERE entityType='attachment'"), taken);
    EXPECT_EQ(count(kRowsSQL), rows);
    EXPECT_EQ(count(kLiveRowsSQL), liveRows);
    if (taken) {
      EXPECT_EQ(blobs_->downloads(), before);
      // A row kept is bound to the version seen, as a later change of it starts from there.
      EXPECT_EQ(count("SELECT COUNT(*) FROM sync_entity_state WHERE entityType='attachment' AND "
                      "localId='a-1' AND serverRevision=1"),
                rows);
    }
  }
}

// The other way round: an open picture of an unlocked version that lost reaches its note locked
// here, whose row of it the locked version applied over it left, as a locked note's text cannot
// delete it. That row is deleted and the picture acknowledged without a row, unless the note has
// a change here that may still list it.
TEST_F(SyncAttachmentApplyTest, AnOpenPictureOfAVersionThatLostDeletesTheLockedNotesRow) {
  const SymmetricKey key = SymmetricKey::random();
  for (const bool noteChanged : {false, true}) {
    SCOPED_TRACE(noteChanged ? "the note changed here" : "the note unchanged here");
    forgetNotesAndSyncState();
    noteHere("n-1", "", true);
    synced([&] {
      exec("INSERT INTO attachment(id,noteId,filename,filenameKey,createdAt,updatedAt,ocrState) "
           "VALUES('a-1','n-1','a-1.mch','a-1.mch','2026-12-01 10:00:00.000',"
           "'2026-12-01 10:00:00.000','locked')");
      if (noteChanged)
        exec("INSERT INTO sync_dirty(entityType,localId,generation,tombstone) "
             "VALUES('note','n-1',1,0)");
    });
    const SyncEntity note =
        remote_.entity(SyncEntityType::note, "n-1", toJSON(test::lockedPayload("n-1", "# Trip\n", key)), 2, 5);
    exec("INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
         "VALUES('note','n-1',2,5,?)",
         wire(note));
    const SyncEntity entity =
        attachmentEntity(uploaded("a-1", "n-1", "photo.png", "open photo"), 2, 3);
    EXPECT_EQ(attachments_.apply(entity), noteChanged ? SyncApplyResult::waitingForDependencies
                                                      : SyncApplyResult::applied);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE id='a-1' AND deletedAt IS NULL"),
              noteChanged);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_entity_state WHERE entityType='attachment' AND "
                    "localId='a-1' AND serverRevision=2"),
              !noteChanged);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE entityType='attachment'"), 0);
  }
}

// A new open picture reaching its note locked here, whose locked version the service stored
// before it, belongs to an open change of the note that version turns down: unless that version
// lists it, it is acknowledged without a row instead of waiting for a version that never comes.
TEST_F(SyncAttachmentApplyTest, ANewOpenPictureOfANoteLockedBeforeItIsAcknowledgedWithoutARow) {
  const SymmetricKey key = SymmetricKey::random();
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed by the locked version" : "not listed by the locked version");
    forgetNotesAndSyncState();
    noteHere("n-1", "", true);
    SyncNotePayload version = test::lockedPayload("n-1", "# Trip\n", key);
    if (listed) {
      version.attachmentIds = {"a-1"};
      version.attachmentNames = std::map<std::string, std::string>{{"a-1", "photo.png"}};
    }
    const SyncEntity note = remote_.entity(SyncEntityType::note, "n-1", toJSON(version), 2, 2);
    exec("INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
         "VALUES('note','n-1',2,2,?)",
         wire(note));
    const int before = blobs_->downloads();
    const SyncEntity entity =
        attachmentEntity(uploaded("a-1", "n-1", "photo.png", "open photo"), 1, 3);
    EXPECT_EQ(attachments_.apply(entity),
              listed ? SyncApplyResult::waitingForDependencies : SyncApplyResult::applied);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachment"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow WHERE entityType='attachment' AND "
                    "entityId='a-1' AND serverRevision=1"),
              !listed);
    if (!listed) {
      EXPECT_EQ(blobs_->downloads(), before);
    }
  }
}

// A locked picture reaching its note locked here after a locked version that does not list it
// is acknowledged without a row, as the version that had it kept it in a copy; before that
// version, or listed by it, the picture is installed.
TEST_F(SyncAttachmentApplyTest, ALockedPictureAfterTheLockedVersionThatDroppedItIsAcknowledged) {
  const SymmetricKey key = SymmetricKey::random();
  struct Case {
    const char* name;
    std::int64_t noteSequence;  // of the note's version here; the picture's is 3
    bool listed;
    std::int64_t rows;  // of the picture, after it
  };
  const Case cases[] = {
      {"a version after it that unlinks it", 5, false, 0},
      {"a version from before it", 2, false, 1},
      {"a version after it that lists it", 5, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetNotesAndSyncState();
    noteHere("n-1", "", true);
    SyncNotePayload version = test::lockedPayload("n-1", "# Trip\n", key);
    if (c.listed) {
      version.attachmentIds = {"a-1"};
      version.attachmentNames = std::map<std::string, std::string>{{"a-1", "a-1.mch"}};
    }
    const SyncEntity note =
        remote_.entity(SyncEntityType::note, "n-1", toJSON(version), 2, c.noteSequence);
    exec("INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
         "VALUES('note','n-1',2,?,?)",
         c.noteSequence, wire(note));
    const SyncEntity entity = attachmentEntity(
        uploaded("a-1", "n-1", "a-1.mch", lockedFile("photo", "a-1.mch"), true), 1, 3);
    EXPECT_EQ(attachments_.apply(entity), SyncApplyResult::applied);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE id='a-1' AND deletedAt IS NULL"),
              c.rows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_shadow WHERE entityType='attachment'"), 1);
  }
}

// A pulled note naming its picture's open version, while this device has since taken a locked
// version of that picture (sent again by it after a lock here) and the open one still waits in
// the inbox: the note takes the file from its own copy of the picture, as it is, without going
// back to that older version. One that waits behind a newer version not taken yet is taken.
TEST_F(SyncAttachmentApplyTest, APulledNoteTakesItsPictureWithoutGoingBackToAnOlderVersion) {
  struct Case {
    const char* name;
    std::int64_t takenRevision;   // of the locked version taken here
    std::int64_t waitingLocked;   // a locked version waiting in the inbox, or 0
    std::int64_t shadowRevision;  // of the picture after the note
  };
  const Case cases[] = {
      {"a locked version taken after it", 4, 0, 4},
      {"a locked version waiting after it", 2, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetNotesAndSyncState();
    const std::string before = "# Trip\n";
    noteHere("n-1", before);
    const SyncEntity taken = noteEntity(test::notePayload("n-1", before), 1, 1);
    exec("INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
         "VALUES('note','n-1',1,1,?)",
         wire(taken));
    const SyncAttachmentPayload open = uploaded("a-1", "n-1", "photo.png", "sea photo");
    const SyncAttachmentPayload locked = uploaded("a-1", "n-1", "a-1.mch", "sealed photo", true);
    const SyncEntity lockedTaken = attachmentEntity(locked, c.takenRevision, 8);
    exec("INSERT INTO sync_shadow(entityType,entityId,serverRevision,sequence,wireEntity) "
         "VALUES('attachment','a-1',?,8,?)",
         c.takenRevision, wire(lockedTaken));
    inboxRow(attachmentEntity(open, 3, 7));
    if (c.waitingLocked) inboxRow(attachmentEntity(locked, c.waitingLocked, 9));
    SyncNotePayload version = test::notePayload("n-1", "# Trip\n![](photo.png)\n");
    version.attachmentIds = {"a-1"};
    version.attachmentNames = std::map<std::string, std::string>{{"a-1", "photo.png"}};
    version.attachmentSnapshots = std::map<std::string, SyncAttachmentPayload>{{"a-1", open}};
    // Its blob referenced, as a version with a snapshot is handed out.
    SyncEntity pulled = noteEntity(version, 2, 10);
    pulled.mutation = SyncMutation::make("m-remote", SyncEntityType::note, "n-1", 1, false,
                                         *pulled.mutation.ciphertext, std::nullopt,
                                         {open.blobHash});
    EXPECT_EQ(attachments_.apply(pulled), SyncApplyResult::applied);
    EXPECT_EQ(noteFile("n-1", "photo.png"), "sea photo");
    EXPECT_EQ(scalar<std::int64_t>(
                  "SELECT serverRevision FROM sync_shadow WHERE entityType='attachment'"),
              c.shadowRevision);
  }
}

TEST_F(SyncAttachmentApplyTest, AFileOfANoteDeletedHereIsKeptInAConflictNote) {
  // Both were deleted here and the deletions are on their way out.
  exec("INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES('note','n-1',1,1)");
  markAttachmentDirty("a-1", true);
  const SyncEntity entity =
      attachmentEntity(uploaded("a-1", "n-1", "photo.png", "sea photo"), 1, 1);
  ASSERT_EQ(attachments_.apply(entity), SyncApplyResult::applied);
  const std::string conflictId = SyncNoteMerge::conflictID("a-1", "m-remote", 1);
  EXPECT_EQ(text(conflictId), "# Attachment conflict\n\n![](photo.png)\n");
  EXPECT_EQ(noteFile(conflictId, "photo.png"), "sea photo");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE id='a-1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE entityType='note' AND tombstone=0"), 1);
}

// The same with notes opened under this library's own password, which then gave way to the
// account's in the same run: the file waits instead of going into a locked note that only the
// password that lost opens, and is kept under the account's once its notes open with it.
TEST_F(SyncAttachmentApplyTest, AFileOfANoteDeletedHereIsNeverSealedUnderAPasswordThatGaveWay) {
  setNotesPassword();
  const auto [account, accountKey] =
      CryptoEnvelope::create("account words", CryptoEnvelope::minimumIterations);
  const std::string encoded = account.encode();
  exec("UPDATE crypto_envelope SET envelope=? WHERE id=1", Bytes(encoded.begin(), encoded.end()));
  exec("INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES('note','n-1',1,1)");
  markAttachmentDirty("a-1", true);
  const SyncEntity entity =
      attachmentEntity(uploaded("a-1", "n-1", "photo.png", "sea photo"), 1, 1);
  const std::string conflictId = SyncNoteMerge::conflictID("a-1", "m-remote", 1);

  EXPECT_EQ(attachments_.apply(entity, std::nullopt, access_), SyncApplyResult::waitingForUnlock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 0);

  const auto current = std::make_shared<LockedNoteAccess>(store_, accountKey, account);
  ASSERT_EQ(attachments_.apply(entity, std::nullopt, current), SyncApplyResult::applied);
  const auto copy = db_.read([&](Connection& c) { return Note::fetchOne(c, conflictId); });
  ASSERT_TRUE(copy && copy->isLocked);
  EXPECT_EQ(LockedNotePayload::open(*copy, accountKey).text,
            "# Attachment conflict\n\n![](photo.png)\n");
}

TEST_F(SyncAttachmentApplyTest, TheBlobCacheRecordsOnlyItsOwnFilesAndKeepsAKnownBlobsPlace) {
  const auto known = download("a-1", "n-1", "photo.png", "sea photo");
  const std::string made = "SyncBlobs/0190a4b2-0000-7000-8000-000000000001.mch";
  exec("INSERT INTO sync_blob_state(hash,localPath,byteSize,uploaded) VALUES(?,?,5,0)",
       known.payload.blobHash, made);
  exec("INSERT INTO sync_blob_state(hash,data,byteSize) VALUES('old',x'00',1)");
  exec(
      "INSERT INTO sync_attachment_cache(attachmentId,generation,fingerprint,"
      "encryptedDescriptor,blobHash) VALUES('a-1',3,'1:2:3',x'00','old')");
  db_.write([&](Connection& c) { attachments_.cacheAttachmentBlob(known, c); });
  EXPECT_EQ(scalar<std::string>("SELECT localPath||'/'||byteSize||'/'||uploaded FROM "
                                "sync_blob_state WHERE hash=?",
                                known.payload.blobHash),
            made + "/5/1");
  EXPECT_EQ(scalar<std::string>("SELECT generation||'/'||fingerprint||'/'||blobHash FROM "
                                "sync_attachment_cache WHERE attachmentId='a-1'"),
            "0//" + known.payload.blobHash);

  // A file outside the cache folders is never recorded as where a blob lives.
  auto stray = download("a-2", "n-1", "scan.png", "scanned page");
  const fs::path outside = paths_.root / stray.payload.blobHash;
  fs::rename(stray.cipher, outside);
  stray.cipher = outside;
  EXPECT_THROW(db_.write([&](Connection& c) { attachments_.cacheAttachmentBlob(stray, c); }),
               SyncProtocolError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_blob_state"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_attachment_cache"), 1);
}

// A lock committed here whose clean-up waits on a backup holding the note's text: the next
// pulled file finishes it, with that backup replaced, instead of failing on it.
TEST_F(SyncAttachmentApplyTest, APulledFileFinishesALockWaitingOnABackupOfItsText) {
  setNotesPassword();
  noteHere("n-secret", "# Secret\n\nThe door code is 4711.\n");
  noteHere("n-1", "# Trip\n![](photo.png)\n");
  const BackupPackage backups(LibraryBackup{db_, paths_}, temp_.path());
  const fs::path older = backups.createRolling();
  EXPECT_THROW(access_->lockNote("n-secret"), NotePrivacyError);
  ASSERT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 1);

  ASSERT_EQ(attachments_.apply(attachmentEntity(uploaded("a-1", "n-1", "photo.png", "sea"), 1, 1)),
            SyncApplyResult::applied);
  EXPECT_EQ(noteFile("n-1", "photo.png"), "sea");
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_FALSE(backups.library.holdsNotePlaintext("n-secret"));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(backups.library.holdsNotePlaintext("n-1")) << "the open notes are still kept";
}

// ---- the change notification, seen by another process

TEST_F(SyncAttachmentApplyTest, AnotherProcessHearsOfAnAppliedFileAlsoWhenATransitionFails) {
  test::ChangeWatcher watcher(*notifier_, notifyFolder_);
  ASSERT_TRUE(watcher.started());
  noteHere("n-1", "# Trip\n![](one.png)\n");
  noteHere("n-2", "# Harbour\n![](two.png)\n");
  ASSERT_EQ(attachments_.apply(attachmentEntity(uploaded("a-1", "n-1", "one.png", "first"), 1, 1)),
            SyncApplyResult::applied);
  ASSERT_TRUE(watcher.heard()) << "no notification after the first file";

  // An unlock of another note that cannot finish yet: its journal still holds edits.
  noteHere("n-busy", "# Busy\n");
  exec("INSERT INTO privacy_transition(noteId,targetLocked,filenames) VALUES('n-busy',0,'[]')");
  writeFile(paths_.journalURL() / "n-busy.jsonl", "{\"edit\":1}\n");
  // It costs only that note: the apply answers for its own file.
  EXPECT_EQ(attachments_.apply(attachmentEntity(uploaded("a-2", "n-2", "two.png", "second"), 1, 2)),
            SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition WHERE noteId='n-busy'"), 1);
  ASSERT_TRUE(watcher.heard()) << "no notification after the second file";
  EXPECT_EQ(noteFile("n-2", "two.png"), "second");
  EXPECT_EQ(count("SELECT serverRevision FROM sync_shadow WHERE entityId='a-2'"), 1);
  EXPECT_EQ(watcher.finish(), 0);
}

}  // namespace
}  // namespace kivo
