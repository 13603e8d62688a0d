/*
 * Checks what becomes of a pulled import link when a local note already holds the same imported
 * item. The fixture builds two equal notes with equal files, so the plain case ends in a merge,
 * and each parameterised case spoils one thing and expects a conflict instead. Some tests call the
 * link resolution alone inside a write, which leaves the queued file cleanup visible; another goes
 * through the full apply, which also runs that cleanup. The last tests cover libraries that
 * already sync and the cleanup by itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "syncapply/apply_fixture.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Two devices imported item "item-7" before they synced: this one into n-local, the other into
// n-remote, whose note and link have arrived here.
class ImportLinkTest : public test::ApplyTest {
 protected:
  ImportLinkTest() {
    insert("n-local", "# Trip\nSame words");
    insert("n-remote", "# Trip\nSame words");
    exec(
        "INSERT INTO external_ref(source,externalId,noteId,importedRevision) "
        "VALUES('bear','item-7','n-local',1)");
    // A second link on the same note, which the pulled link does not mention. A merge has to move
    // it too, or it would point at a deleted note.
    exec(
        "INSERT INTO external_ref(source,externalId,noteId,importedRevision) "
        "VALUES('bear','item-8','n-local',1)");
    exec("INSERT INTO note_ui_state(noteId,foldState,selection) VALUES('n-local','[1]','{}')");
    // This backup names n-local but not n-remote, so a merge has to add the id. The next one names
    // both and must come out unchanged, without a duplicate.
    exec(
        "INSERT INTO backup_catalog(id,filename,createdAt,plaintextNoteIds) "
        "VALUES('b-1','one.morvelin-backup','2026-01-01 00:00:00.000','[\"a\",\"n-local\"]')");
    exec(
        "INSERT INTO backup_catalog(id,filename,createdAt,plaintextNoteIds) "
        "VALUES('b-2','two.morvelin-backup','2026-01-01 00:00:00.000',"
        "'[\"n-local\",\"n-remote\"]')");
    writeFile("n-local", "scan.png", "pixels");
    writeFile("n-remote", "scan.png", "pixels");
    // Starts with no queued changes, so that later counts show only what the code under test
    // queues.
    exec("DELETE FROM sync_dirty");
  }

  void writeFile(const std::string& noteId, const std::string& name, const std::string& bytes) {
    // An output stream does not create folders, and opening one in a missing folder fails without
    // an exception. The temporary stream closes at the end of its statement, so the bytes are
    // written on return.
    fs::create_directories(paths_.attachmentsURL() / noteId);
    std::ofstream(paths_.attachmentsURL() / noteId / name) << bytes;
  }
  SyncExternalRefPayload link() const {
    return {1,   "bear",       "item-7",     "n-remote",  std::nullopt,
            "h", std::nullopt, std::nullopt, std::nullopt};
  }
  // Revision 3 and mutation m-theirs come back in the conflict row when the notes are not merged.
  SyncEntity linkEntity() const {
    return remote_.entity(SyncEntityType::externalRef, "m-ref", toJSON(link()), 3, 1, "m-theirs");
  }
  // Runs only the resolution, in a write of its own. The returned payload tells which note owns
  // the link: equal to link() means n-remote.
  SyncExternalRefPayload resolve() {
    return db_.write(
        [&](Connection& c) { return materializer_.resolveExternalRef(link(), linkEntity(), c); });
  }
};

TEST_F(ImportLinkTest, IdenticalNeverSyncedImportsMergeIntoTheRemoteNote) {
  EXPECT_EQ(resolve(), link());
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id='n-local'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_import_cleanup WHERE noteId='n-local'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_ui_state WHERE noteId='n-remote' AND foldState='[1]'"),
            1);
  // Both item-7 and item-8 now belong to n-remote, and their importedRevision went from 1 to NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ref WHERE noteId='n-remote' AND "
                  "importedRevision IS NULL"),
            2);
  EXPECT_EQ(scalar<std::string>("SELECT plaintextNoteIds FROM backup_catalog WHERE id='b-1'"),
            "[\"a\",\"n-local\",\"n-remote\"]");
  EXPECT_EQ(scalar<std::string>("SELECT plaintextNoteIds FROM backup_catalog WHERE id='b-2'"),
            "[\"n-local\",\"n-remote\"]");
  // Files stay until the cleanup, which runs in a write of its own.
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / "n-local"));
  materializer_.runImportCleanupTransaction();
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / "n-local"));
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / "n-remote" / "scan.png"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_import_cleanup"), 0);
}

TEST_F(ImportLinkTest, ApplyingTheLinkMergesAndCleansUp) {
  ASSERT_EQ(materializer_.apply(linkEntity()), SyncApplyResult::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id='n-local'"), 0);
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / "n-local"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_import_cleanup"), 0);
  // The kept link is the remote one: nothing of it waits to be sent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_dirty WHERE entityType='externalRef'"), 0);
}

// Declared ahead because ConflictCase takes a reference to the class, while the class needs
// ConflictCase as its parameter type.
class ImportLinkConflictTest;
struct ConflictCase {
  const char* name;
  void (*change)(ImportLinkConflictTest&);
};

class ImportLinkConflictTest : public ImportLinkTest,
                               public ::testing::WithParamInterface<ConflictCase> {
 public:
  // The changes are public so that their addresses can be taken in the instantiation below,
  // outside the class.
  static void journalWithEdits(ImportLinkConflictTest& t) {
    fs::create_directories(t.paths_.journalURL());
    std::ofstream(t.paths_.journalURL() / "n-local.jsonl") << "{}\n";
  }
  // The file is created empty: its presence is enough to prevent the merge, whatever it holds.
  static void unreplayedJournal(ImportLinkConflictTest& t) {
    fs::create_directories(t.paths_.journalURL());
    std::ofstream(t.paths_.journalURL() / "n-local.1.unreplayed.jsonl");
  }
  static void extraFile(ImportLinkConflictTest& t) { t.writeFile("n-local", "extra.txt", "x"); }
  // Both texts show the same word, but one ends in e plus a combining accent (three bytes) and the
  // other in a single accented letter (two bytes). Canonical equality is not enough for a merge.
  static void otherComposition(ImportLinkConflictTest& t) {
    t.exec("UPDATE note SET text=? WHERE id='n-local'", std::string("# Trip\nCafe\u0301"));
    t.exec("UPDATE note SET text=? WHERE id='n-remote'", std::string("# Trip\nCaf\u00e9"));
  }
  // A binding to a service entity means the local note is no longer a never-synced import.
  static void alreadySent(ImportLinkConflictTest& t) {
    t.exec(
        "INSERT INTO sync_entity_state(entityType,localId,entityId) "
        "VALUES('note','n-local','e-1')");
  }
};

TEST_P(ImportLinkConflictTest, NotesThatAreNotProvablySameStayAsAConflict) {
  GetParam().change(*this);
  // Cleared after the change, which may queue rows itself, so that generation 1 below comes from
  // the resolution.
  exec("DELETE FROM sync_dirty");
  EXPECT_EQ(resolve(), link());
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id='n-local'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflict WHERE noteId='n-local' AND "
                  "originalNoteId='n-remote' AND rejectedMutationId='m-theirs' AND "
                  "remoteRevision=3"),
            1);
  EXPECT_EQ(count("SELECT generation FROM sync_dirty WHERE entityType='note' AND "
                  "localId='n-local'"),
            1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportLinkConflictTest,
    ::testing::Values(ConflictCase{"journalWithEdits", &ImportLinkConflictTest::journalWithEdits},
                      ConflictCase{"unreplayedJournal", &ImportLinkConflictTest::unreplayedJournal},
                      ConflictCase{"extraFile", &ImportLinkConflictTest::extraFile},
                      ConflictCase{"otherComposition", &ImportLinkConflictTest::otherComposition},
                      ConflictCase{"alreadySent", &ImportLinkConflictTest::alreadySent}),
    [](const ::testing::TestParamInfo<ConflictCase>& info) { return info.param.name; });

// The notes are as equal as in the merge test; only the enabled flag differs. With it up nothing
// is merged, and comparing ids decides the owner: "l" sorts before "r" in the third character.
TEST_F(ImportLinkTest, SyncingLibrariesLetTheSmallerIdOwnTheLink) {
  exec("UPDATE sync_control SET enabled=1");
  // n-local < n-remote: the link stays with the local note and is sent again.
  const SyncExternalRefPayload kept = resolve();
  EXPECT_EQ(kept.noteId, "n-local");
  EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE id='n-local'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflict WHERE noteId='n-local'"), 1);
}

TEST_F(ImportLinkTest, CleanupLeavesTheFilesOfANoteThatCameBack) {
  // The note row still exists, so the cleanup drops its own row and leaves the folder alone.
  exec("INSERT INTO sync_import_cleanup(noteId) VALUES('n-local')");
  materializer_.runImportCleanupTransaction();
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / "n-local" / "scan.png"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_import_cleanup"), 0);
  // An id that climbs out of the attachments folder is refused with an exception.
  exec("INSERT INTO sync_import_cleanup(noteId) VALUES('../n-remote')");
  EXPECT_THROW(materializer_.runImportCleanupTransaction(), SyncProtocolError);
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / "n-remote"));
}

}  // namespace
}  // namespace kivo
