#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "backuppackage/backup_package.h"
#include "cloudapply/cloud_apply_fixture.h"
#include "crypto/note_privacy_error.h"
#include "sync/sync_queue_error.h"
#include "test_support/change_watcher.h"
#include "test_support/child_process.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::CloudApplyTest;
using test::notePayload;
using Kind = CloudApplyOutcome::Kind;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class CloudNoteApplyTest : public CloudApplyTest {
 protected:
  // Every apply, whatever its outcome, leaves the applying flag down.
  CloudApplyOutcome applyChecked(const CloudApplyInput& in) {
    const CloudApplyOutcome outcome = apply(in);
    EXPECT_EQ(scalar<std::int64_t>("SELECT applying FROM sync_control WHERE id=1"), 0);
    return outcome;
  }
  std::int64_t noteCount() { return count("SELECT COUNT(*) FROM note"); }
};

TEST_F(CloudNoteApplyTest, RemoteNoteIsWrittenWithoutBeingRecordedAsALocalChange) {
  const SyncNotePayload p = notePayload("n-1", "# Trip\n\nPack the tent.\n");
  EXPECT_EQ(applyChecked(input("n-1", value(p), std::nullopt, 1)), CloudApplyOutcome::applied());
  EXPECT_EQ(text("n-1"), p.text);
  EXPECT_EQ(dirtyRows("note", "n-1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_entity_state WHERE entityType='note' AND "
                  "localId='n-1' AND entityId='n-1'"),
            1);
  ASSERT_EQ(coordinator_->scopes.size(), 1u);
  EXPECT_EQ(coordinator_->scopes[0], SyncCommitScope::note("n-1"));
}

TEST_F(CloudNoteApplyTest, RemoteDeletionTrashesACleanNoteAndLeavesADirtyOneAlone) {
  struct Case {
    const char* name;
    bool editedHere;
  };
  for (const Case& k : {Case{"clean", false}, Case{"dirty", true}}) {
    SCOPED_TRACE(k.name);
    const std::string id = std::string("n-") + k.name;
    const SyncNotePayload base = agreed(id, "# Trip\n\nPack the tent.\n");
    if (k.editedHere) editLocally(id, "# Trip\n\nPack the tent and the stove.\n");
    const std::int64_t before = revision(id);

    EXPECT_EQ(applyChecked(input(id, deleted(), value(base))), CloudApplyOutcome::applied());
    const auto location = scalar<std::string>("SELECT location FROM note WHERE id=?", id);
    const auto trashedAt = scalar<std::string>("SELECT trashedAt FROM note WHERE id=?", id);
    if (k.editedHere) {
      EXPECT_EQ(location, "notes");
      EXPECT_FALSE(trashedAt.has_value());
      EXPECT_EQ(text(id), "# Trip\n\nPack the tent and the stove.\n");
      EXPECT_EQ(dirtyRows("note", id), 1);
    } else {
      EXPECT_EQ(location, "trash");
      EXPECT_TRUE(trashedAt.has_value());
      EXPECT_EQ(revision(id), before + 1);
      EXPECT_EQ(dirtyRows("note", id), 0);
    }
  }
}

TEST_F(CloudNoteApplyTest, NoteBusyHereMakesTheVersionWait) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Kind expected;
  };
  const fs::path journal = paths_.journalURL() / "n-1.jsonl";
  const Case cases[] = {
      {"empty journal",
       [&] {
         fs::create_directories(journal.parent_path());
         std::ofstream(journal, std::ios::binary | std::ios::trunc);
       },
       Kind::applied},
      {"journal with one byte",
       [&] {
         fs::create_directories(journal.parent_path());
         std::ofstream(journal, std::ios::binary | std::ios::trunc) << "{";
       },
       Kind::waitingForDependencies},
      {"staged batch",
       [this] {
         exec(
             "INSERT INTO staging_batch(id,noteId,replacing,filenames,createdAt) "
             "VALUES('b-1','n-1',0,'[]','2026-01-01 00:00:00.000')");
       },
       Kind::waitingForDependencies},
      {"pending lock",
       [this] {
         exec(
             "INSERT INTO privacy_transition(noteId,targetLocked,filenames) "
             "VALUES('n-1',1,'[]')");
       },
       Kind::waitingForDependencies},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    exec("DELETE FROM note");
    exec("DELETE FROM sync_dirty");
    exec("DELETE FROM staging_batch");
    fs::remove(journal);
    const SyncNotePayload base = agreed("n-1", "# Trip\n\nPack the tent.\n");
    k.arrange();
    const SyncNotePayload remote = notePayload("n-1", "# Trip\n\nPack the tent and rope.\n");
    EXPECT_EQ(applyChecked(input("n-1", value(remote), value(base))).kind, k.expected);
    EXPECT_EQ(text("n-1"), k.expected == Kind::applied ? remote.text : base.text);
  }
}

TEST_F(CloudNoteApplyTest, EditsOnBothSidesMergeOrBecomeOneConflictCopy) {
  const std::string start = "# Trip\n\nPack the tent.\n\nBook the train.\n";
  const SyncNotePayload base = agreed("n-1", start);

  // Different paragraphs: one text holding both edits.
  editLocally("n-1", "# Trip\n\nPack the tent and the stove.\n\nBook the train.\n");
  const SyncNotePayload remote =
      notePayload("n-1", "# Trip\n\nPack the tent.\n\nBook the night train.\n");
  EXPECT_EQ(applyChecked(input("n-1", value(remote), value(base))), CloudApplyOutcome::applied());
  EXPECT_EQ(text("n-1"), "# Trip\n\nPack the tent and the stove.\n\nBook the night train.\n");
  EXPECT_EQ(noteCount(), 1);
  EXPECT_EQ(dirtyRows("note", "n-1"), 1);
}

TEST_F(CloudNoteApplyTest, SameLineChangedOnBothSidesGivesOneConflictCopy) {
  const SyncNotePayload base = agreed("n-1", "# Trip\n\nPack the tent.\n");
  editLocally("n-1", "# Trip\n\nPack the red tent.\n");
  const SyncNotePayload remote = notePayload("n-1", "# Trip\n\nPack the blue tent.\n");
  const CloudApplyInput in = input("n-1", value(remote), value(base), 3);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(applyChecked(in), CloudApplyOutcome::applied());
    EXPECT_EQ(text("n-1"), "# Trip\n\nPack the red tent.\n");
    EXPECT_EQ(noteCount(), 2);
    const auto copy = scalar<std::string>("SELECT id FROM note WHERE id!='n-1'");
    ASSERT_TRUE(copy);
    EXPECT_NE(text(*copy).find("blue tent"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id IN (SELECT noteId FROM sync_conflict)"), 2);
    EXPECT_EQ(scalar<std::string>("SELECT originalNoteId FROM sync_conflict WHERE noteId=?", *copy),
              "n-1");
    EXPECT_EQ(dirtyRows("note", *copy), 1);
  }
}

TEST_F(CloudNoteApplyTest, NoteDeletedHereComesBackAsACopyLockedWhenTheLibraryHasAPassword) {
  for (const bool password : {false, true}) {
    SCOPED_TRACE(password ? "notes password" : "no notes password");
    exec("DELETE FROM note");
    exec("DELETE FROM sync_dirty");
    if (password) setNotesPassword();
    exec(
        "INSERT INTO sync_dirty(entityType,localId,generation,tombstone) VALUES('note','n-1',1,1)");
    CloudApplyInput in = input("n-1", value(notePayload("n-1", "# Trip\n\nPack the tent.\n")));
    in.noteAccess = access_;
    EXPECT_EQ(applyChecked(in), CloudApplyOutcome::applied());
    EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id='n-1'"), 0);
    ASSERT_EQ(noteCount(), 1);
    const std::string copy = *scalar<std::string>("SELECT id FROM note");
    EXPECT_EQ(scalar<bool>("SELECT isLocked FROM note WHERE id=?", copy), password);
    if (password) {
      EXPECT_NE(openedText(copy).find("Pack the tent."), std::string::npos);
    }
    EXPECT_EQ(scalar<bool>("SELECT tombstone FROM sync_dirty WHERE entityType='note' AND "
                           "localId='n-1'"),
              true);
  }
}

TEST_F(CloudNoteApplyTest, LockedRemoteNeedsAnEnvelopeAndAnUnlockedLibrary) {
  setNotesPassword();
  const SyncNotePayload locked = test::lockedPayload("n-1", "# Secret\n", *notesKey_);
  CloudApplyInput in = input("n-1", value(locked));
  in.lockEnvelopeWaiting = true;
  EXPECT_EQ(applyChecked(in), CloudApplyOutcome::waitingForUnlock());
  EXPECT_EQ(noteCount(), 0);
  in.lockEnvelopeWaiting = false;
  EXPECT_EQ(applyChecked(in), CloudApplyOutcome::applied());
  EXPECT_EQ(openedText("n-1"), "# Secret\n");
}

// A lock made on the other computer: a backup here that holds the note's text is replaced, or the
// text would stay there in the clear and every later cycle would fail on the unfinished lock.
TEST_F(CloudNoteApplyTest, ALockThatArrivesReplacesTheBackupHoldingTheNotesText) {
  setNotesPassword();
  const SyncNotePayload plain = agreed("n-1", "# Secret\n\nThe door code is 4711.\n");
  const BackupPackage backups(LibraryBackup{db_, paths_}, temp_.path());
  const fs::path older = backups.createRolling();
  ASSERT_TRUE(backups.library.holdsNotePlaintext("n-1"));

  CloudApplyInput in = input("n-1", value(test::lockedPayload("n-1", plain.text, *notesKey_)),
                             value(plain));
  in.noteAccess = access_;
  EXPECT_EQ(applyChecked(in), CloudApplyOutcome::applied());
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id='n-1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_FALSE(backups.library.holdsNotePlaintext("n-1"));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_catalog"), 1) << "the backup that replaced it";
  EXPECT_EQ(openedText("n-1"), plain.text);
}

// The same while edits not yet saved keep every backup from being written: the lock is applied
// and waits, costing that note alone, and finishes once the edits are saved.
TEST_F(CloudNoteApplyTest, ALockThatArrivesWhileABackupCannotBeWrittenWaitsAlone) {
  setNotesPassword();
  const SyncNotePayload plain = agreed("n-1", "# Secret\n\nThe door code is 4711.\n");
  const BackupPackage backups(LibraryBackup{db_, paths_}, temp_.path());
  backups.createRolling();
  const fs::path journal = paths_.journalURL() / "n-draft.jsonl";
  fs::create_directories(journal.parent_path());
  std::ofstream(journal) << "{\"edit\":\"not yet saved\"}\n";

  CloudApplyInput in = input("n-1", value(test::lockedPayload("n-1", plain.text, *notesKey_)),
                             value(plain));
  in.noteAccess = access_;
  EXPECT_EQ(applyChecked(in), CloudApplyOutcome::applied());
  EXPECT_EQ(count("SELECT isLocked FROM note WHERE id='n-1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 1);
  EXPECT_TRUE(backups.library.holdsNotePlaintext("n-1"));

  fs::remove(journal);
  EXPECT_TRUE(backups.finishEachPendingTransition().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM privacy_transition"), 0);
  EXPECT_FALSE(backups.library.holdsNotePlaintext("n-1"));
  EXPECT_EQ(openedText("n-1"), plain.text);
}

TEST_F(CloudNoteApplyTest, RemoteAttachmentIsInstalledAfterTheCommit) {
  SyncNotePayload p = notePayload("n-1", "# Trip\n![](photo.png)\n");
  p.attachmentIds = {"a-1"};
  p.attachmentNames = std::map<std::string, std::string>{{"a-1", "photo.png"}};
  const auto photo = download("a-1", "n-1", "photo.png", "picture bytes");
  CloudApplyInput in = input("n-1", value(p), std::nullopt, 1);
  in.siblings = [&](SyncEntityType type, const std::string& id) -> std::optional<CloudSibling> {
    if (type != SyncEntityType::attachment || id != "a-1") return std::nullopt;
    CloudSibling s;
    s.value = {photo.payload};
    return s;
  };
  EXPECT_EQ(applyChecked(in), CloudApplyOutcome::applied());
  EXPECT_EQ(fileText(paths_.attachmentsURL() / "n-1" / "photo.png"), "picture bytes");
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_entity_state WHERE entityType='attachment' AND "
                  "localId='a-1'"),
            1);
}

TEST_F(CloudNoteApplyTest, AttachmentVersionReplacedMeanwhileIsTriedAgainLater) {
  SyncNotePayload p = notePayload("n-1", "# Trip\n![](photo.png)\n");
  p.attachmentIds = {"a-1"};
  p.attachmentNames = std::map<std::string, std::string>{{"a-1", "photo.png"}};
  const auto photo = download("a-1", "n-1", "photo.png", "picture bytes");
  CloudApplyInput in = input("n-1", value(p), std::nullopt, 1);
  in.siblings = [&](SyncEntityType, const std::string&) -> std::optional<CloudSibling> {
    CloudSibling s;
    s.value = {photo.payload};
    s.pending = true;
    return s;
  };
  in.siblingStillCurrent = [](Connection&, SyncEntityType, const std::string&,
                              const CloudSibling&) { return false; };
  const auto retry = test::errorOf<CloudApplyRetry>([&] { apply(in); });
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->reason(), "attachment-moved");
  EXPECT_EQ(noteCount(), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT applying FROM sync_control WHERE id=1"), 0);

  // Still current: the note lands and the sibling is settled with it.
  std::vector<std::string> settled;
  in.siblingStillCurrent = [](Connection&, SyncEntityType, const std::string&,
                              const CloudSibling&) { return true; };
  in.consumeSiblings = [&](Connection&,
                           const std::vector<std::pair<std::string, CloudSibling>>& siblings) {
    for (const auto& [id, sibling] : siblings) settled.push_back(id);
  };
  EXPECT_EQ(applyChecked(in), CloudApplyOutcome::applied());
  EXPECT_EQ(settled, std::vector<std::string>{"a-1"});
  EXPECT_EQ(fileText(paths_.attachmentsURL() / "n-1" / "photo.png"), "picture bytes");
}

TEST_F(CloudNoteApplyTest, FailureAfterStagingLeavesNoStagedFiles) {
  // The note row is bound to another entity: the write fails at its last step, after the
  // attachment was staged.
  exec("INSERT INTO sync_entity_state(entityType,localId,entityId) VALUES('note','n-1','n-9')");
  SyncNotePayload p = notePayload("n-1", "# Trip\n![](photo.png)\n");
  p.attachmentIds = {"a-1"};
  p.attachmentNames = std::map<std::string, std::string>{{"a-1", "photo.png"}};
  const auto photo = download("a-1", "n-1", "photo.png", "picture bytes");
  p.attachmentSnapshots = std::map<std::string, SyncAttachmentPayload>{{"a-1", photo.payload}};
  const auto error =
      test::errorOf<SyncApplyError>([&] { apply(input("n-1", value(p), std::nullopt, 1)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), SyncApplyError::Kind::identityCollision);
  EXPECT_EQ(noteCount(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staging_batch"), 0);
  const fs::path staging = paths_.attachmentsURL() / ".staging";
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / "n-1" / "photo.png"));
}

TEST_F(CloudNoteApplyTest, MissingOrDamagedAttachmentMakesTheNoteWait) {
  SyncNotePayload p = notePayload("n-1", "# Trip\n![](photo.png)\n");
  p.attachmentIds = {"a-1"};
  auto photo = download("a-1", "n-1", "photo.png", "picture bytes");
  struct Case {
    const char* name;
    std::function<void(SyncNotePayload&)> change;
  };
  const Case cases[] = {
      {"no version and no name", [](SyncNotePayload&) {}},
      {"snapshot of another blob",
       [&](SyncNotePayload& q) {
         SyncAttachmentPayload other = photo.payload;
         other.blobHash = std::string(64, 'a');
         q.attachmentSnapshots = std::map<std::string, SyncAttachmentPayload>{{"a-1", other}};
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SyncNotePayload q = p;
    k.change(q);
    EXPECT_EQ(applyChecked(input("n-1", value(q), std::nullopt, 1)),
              CloudApplyOutcome::waitingForDependencies());
    EXPECT_EQ(noteCount(), 0);
  }
}

TEST_F(CloudNoteApplyTest, NamesThatLeaveTheirFolderAreRefusedBeforeAnyFile) {
  const auto photo = download("a-1", "n-1", "photo.png", "picture bytes");
  SyncNotePayload p = notePayload("n-1", "# Trip\n");
  p.attachmentIds = {"a-1"};
  SyncAttachmentPayload escaping = photo.payload;
  escaping.filename = "../x";
  p.attachmentSnapshots = std::map<std::string, SyncAttachmentPayload>{{"a-1", escaping}};
  const auto error =
      test::errorOf<SyncProtocolError>([&] { apply(input("n-1", value(p), std::nullopt, 1)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), SyncProtocolError::Kind::invalidPayload);

  SyncNotePayload outside = notePayload("../n", "# Trip\n");
  const auto idError = test::errorOf<SyncProtocolError>(
      [&] { apply(input("../n", value(outside), std::nullopt, 1)); });
  ASSERT_TRUE(idError);
  EXPECT_EQ(idError->kind(), SyncProtocolError::Kind::invalidPayload);
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / "x"));
  EXPECT_EQ(noteCount(), 0);
}

TEST_F(CloudNoteApplyTest, AnotherAccountOrADecliningCoordinatorWritesNothing) {
  const SyncNotePayload p = notePayload("n-1", "# Trip\n");
  coordinator_->skip = true;
  EXPECT_EQ(applyChecked(input("n-1", value(p), std::nullopt, 1)),
            CloudApplyOutcome::waitingForDependencies());
  coordinator_->skip = false;
  exec("UPDATE sync_control SET accountId='another' WHERE id=1");
  const auto error =
      test::errorOf<SyncQueueError>([&] { apply(input("n-1", value(p), std::nullopt, 1)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), SyncQueueError::Kind::accountMismatch);
  EXPECT_EQ(noteCount(), 0);
}

// ---- the change notification, seen by another process

TEST_F(CloudNoteApplyTest, AnotherProcessHearsOfEachAppliedNote) {
  test::ChangeWatcher watcher(*notifier_, notifyFolder_);
  ASSERT_TRUE(watcher.started());
  for (int i = 1; i <= 2; ++i) {
    const std::string id = "n-" + std::to_string(i);
    ASSERT_EQ(
        applyChecked(input(id, value(notePayload(id, "# Note " + id + "\n")), std::nullopt, 1)),
        CloudApplyOutcome::applied());
    ASSERT_TRUE(watcher.heard()) << "no notification after note " << i;
  }
  EXPECT_EQ(watcher.finish(), 0);
}

}  // namespace
}  // namespace kivo
