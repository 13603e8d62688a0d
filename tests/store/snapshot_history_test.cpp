#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database_error.h"
#include "db/note_privacy.h"
#include "db/note_snapshots.h"
#include "test_support/attachment_test_support.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class SnapshotHistoryTest : public StoreTest {
 protected:
  // The note's rows, oldest first.
  std::vector<std::string> texts(const std::string& noteId) {
    return textColumn(db_,
                      "SELECT coalesce(text, '<sealed>') FROM note_snapshot WHERE noteId=? "
                      "ORDER BY takenAt, id",
                      noteId);
  }
  std::int64_t rowCount() { return *scalar<std::int64_t>("SELECT count(*) FROM note_snapshot"); }
  void putSealed(const std::string& id, const std::string& noteId, Timestamp takenAt) {
    exec("INSERT INTO note_snapshot (id, noteId, takenAt, sealedText) VALUES (?, ?, ?, x'0102')",
         id, noteId, takenAt);
  }
};

TEST_F(SnapshotHistoryTest, WritingSkipsTheLatestTextLineEndingsAside) {
  insert("n", "note");
  auto first = store_.writeSnapshot("n", "one\ntwo", at(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (NoteSnapshot{first->id, "n", at(10), false, "one"}));
  EXPECT_FALSE(store_.writeSnapshot("n", "one\ntwo", at(20)));
  EXPECT_FALSE(store_.writeSnapshot("n", "one\r\ntwo", at(30)));
  EXPECT_EQ(texts("n"), (std::vector<std::string>{"one\ntwo"}));

  // Only the latest counts: going back to an older text writes it again, normalised.
  ASSERT_TRUE(store_.writeSnapshot("n", "three", at(40)));
  ASSERT_TRUE(store_.writeSnapshot("n", "one\r\ntwo", at(50)));
  EXPECT_EQ(texts("n"), (std::vector<std::string>{"one\ntwo", "three", "one\ntwo"}));
  EXPECT_FALSE(posted());
}

TEST_F(SnapshotHistoryTest, WritingRefusesMissingAndLockedNotes) {
  insert("n", "note");
  lock("n");
  EXPECT_EQ(errorOf<StoreError>([&] { store_.writeSnapshot("missing", "t", at(1)); }),
            StoreError::noteNotFound("missing"));
  EXPECT_EQ(errorOf<StoreError>([&] { store_.writeSnapshot("n", "t", at(1)); }),
            StoreError::noteLocked("n"));
  EXPECT_EQ(rowCount(), 0);
}

TEST_F(SnapshotHistoryTest, AFailedWriteLeavesNoRowAndPrunesNothing) {
  insert("n", "note");
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(store_.writeSnapshot("n", std::to_string(i), at(i)));
  exec(
      "CREATE TRIGGER refuse_prune BEFORE DELETE ON note_snapshot "
      "BEGIN SELECT RAISE(ABORT, 'prune refused'); END");
  auto before = texts("n");
  const auto refused =
      errorOf<DatabaseError>([&] { store_.writeSnapshot("n", "new", at(100)); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), SQLITE_CONSTRAINT);
  EXPECT_NE(std::string(refused->what()).find("prune refused"), std::string::npos);
  EXPECT_EQ(texts("n"), before);
  exec("DROP TRIGGER refuse_prune");
  ASSERT_TRUE(store_.writeSnapshot("n", "new", at(100)));
  EXPECT_EQ(texts("n").size(), 21u);
  EXPECT_EQ(texts("n").front(), "0");  // the oldest of the window stays
  EXPECT_EQ(texts("n")[1], "2");
}

TEST_F(SnapshotHistoryTest, ListingAndReadingInPlainForm) {
  insert("n", "note");
  auto plain = *store_.writeSnapshot("n", "\n# Shopping\n- milk", at(10));
  putSealed("sealed-row", "n", at(20));

  std::vector<NoteSnapshot> list = store_.snapshots("n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (NoteSnapshot{"sealed-row", "n", at(20), true, std::nullopt}));
  EXPECT_EQ(list[1], (NoteSnapshot{plain.id, "n", at(10), false, "Shopping"}));
  EXPECT_TRUE(store_.snapshots("nobody").empty());

  EXPECT_EQ(store_.snapshotText(plain.id), "\n# Shopping\n- milk");
  EXPECT_EQ(errorOf<StoreError>([&] { store_.snapshotText("sealed-row"); }),
            StoreError::noteLocked("n"));
  EXPECT_EQ(errorOf<SnapshotError>([&] { store_.snapshotText("missing"); }),
            SnapshotError::snapshotNotFound("missing"));
}

TEST_F(SnapshotHistoryTest, RestoringAsACopyMakesANewNoteWithCopiedFiles) {
  insert("src", "current ![](a.png)");
  writeFile(paths_.attachmentsURL() / "src" / "a.png", "png bytes");
  auto snapshot = *store_.writeSnapshot("src", "# Old title\r\nwith #old-tag ![](a.png)", at(10));

  Note copy = store_.restoreSnapshotAsCopy(snapshot.id, at(60));
  EXPECT_NE(copy.id, "src");
  EXPECT_EQ(copy.revision, 1);
  EXPECT_EQ(copy.location, NoteLocation::notes);
  EXPECT_EQ(copy.text, "# Old title\nwith #old-tag ![](a.png)");
  EXPECT_EQ(copy.title, "Old title");
  EXPECT_EQ(copy.createdAt, at(60));
  EXPECT_EQ(copy.modifiedAt, at(60));
  EXPECT_FALSE(copy.isLocked);
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(t.pathKey) FROM note_tag nt "
                                "JOIN tag t ON t.id = nt.tagId WHERE nt.noteId = ?",
                                copy.id),
            "old-tag");
  EXPECT_EQ(readAll(paths_.attachmentsURL() / copy.id / "a.png"), "png bytes");
  EXPECT_EQ(readAll(paths_.attachmentsURL() / "src" / "a.png"), "png bytes");
  EXPECT_EQ(text("src"), "current ![](a.png)");
  EXPECT_EQ(revision("src"), 1);
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM staging_batch"), 0);
  EXPECT_TRUE(posted());

  EXPECT_EQ(errorOf<SnapshotError>([&] { store_.restoreSnapshotAsCopy("missing", at(61)); }),
            SnapshotError::snapshotNotFound("missing"));
}

TEST_F(SnapshotHistoryTest, RestoringAsACopyStillWorksWhenTheFilesCannotBeStaged) {
  insert("src", "current");
  writeFile(paths_.attachmentsURL() / "src" / "a.png", "png bytes");
  auto snapshot = *store_.writeSnapshot("src", "old", at(10));
  // A file where the staging folder belongs: no batch can be made.
  writeFile(paths_.attachmentsURL() / ".staging", "in the way");

  Note copy = store_.restoreSnapshotAsCopy(snapshot.id, at(60));
  EXPECT_EQ(copy.text, "old");
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / copy.id));
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / "src" / "a.png"));
}

TEST_F(SnapshotHistoryTest, RestoringRefusesSealedRowsAndLockedNotes) {
  insert("src", "current");
  writeFile(paths_.attachmentsURL() / "src" / "a.png", "png bytes");
  putSealed("sealed-row", "src", at(10));
  EXPECT_EQ(errorOf<StoreError>([&] { store_.restoreSnapshotAsCopy("sealed-row", at(60)); }),
            StoreError::noteLocked("src"));
  auto plain = *store_.writeSnapshot("src", "old", at(20));
  lock("src");
  EXPECT_EQ(errorOf<StoreError>([&] { store_.restoreSnapshotAsCopy(plain.id, at(60)); }),
            StoreError::noteLocked("src"));
  EXPECT_EQ(errorOf<StoreError>([&] { store_.replaceWithSnapshot(plain.id, 1, at(60)); }),
            StoreError::noteLocked("src"));
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM note"), 1);
  fs::path staging = paths_.attachmentsURL() / ".staging";
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

TEST_F(SnapshotHistoryTest, ReplacingKeepsTheReplacedTextAndChecksTheRevision) {
  insert("n", "first");
  auto old = *store_.writeSnapshot("n", "first", at(10));
  store_.commitText("n", "second #later", 1, at(20), false);

  EXPECT_EQ(errorOf<StoreError>([&] { store_.replaceWithSnapshot(old.id, 1, at(30)); }),
            StoreError::revisionConflict(2));
  EXPECT_EQ(texts("n"), (std::vector<std::string>{"first"}));

  Note replaced = store_.replaceWithSnapshot(old.id, 2, at(30));
  EXPECT_EQ(replaced.text, "first");
  EXPECT_EQ(replaced.revision, 3);
  EXPECT_EQ(replaced.modifiedAt, at(30));
  EXPECT_EQ(replaced.title, "first");
  EXPECT_EQ(texts("n"), (std::vector<std::string>{"first", "second #later"}));
  EXPECT_TRUE(posted());

  // The note's text is already the latest snapshot: no new row.
  auto later = store_.snapshots("n").front();
  ASSERT_TRUE(store_.writeSnapshot("n", "first", at(35)));
  store_.replaceWithSnapshot(later.id, 3, at(40));
  EXPECT_EQ(text("n"), "second #later");
  EXPECT_EQ(texts("n"), (std::vector<std::string>{"first", "second #later", "first"}));

  EXPECT_EQ(errorOf<SnapshotError>([&] { store_.replaceWithSnapshot("missing", 4, at(50)); }),
            SnapshotError::snapshotNotFound("missing"));
}

TEST_F(SnapshotHistoryTest, ReplacingWaitsForAPendingPrivacyTransition) {
  insert("n", "first");
  auto old = *store_.writeSnapshot("n", "older", at(10));
  exec("INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES ('n', 1, '[]')");
  EXPECT_EQ(
      errorOf<NotePrivacyError>([&] { store_.replaceWithSnapshot(old.id, 1, at(30)); })->kind(),
      NotePrivacyError::Kind::cleanupPending);
  EXPECT_EQ(text("n"), "first");
  EXPECT_EQ(texts("n"), (std::vector<std::string>{"older"}));
}

}  // namespace
}  // namespace kivo::test
