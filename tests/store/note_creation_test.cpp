#include <filesystem>
#include <string>
#include <vector>

#include "db/note_privacy.h"
#include "store/note_store.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using CreationTest = StoreTest;

TEST_F(CreationTest, CreateAndCommitNormaliseLineEndingsAndCheckTheRevision) {
  Timestamp created = at(0) + microseconds(1'500);
  Note note = store_.createNote("a\r\nb", created, CaptureSource::voice);
  EXPECT_EQ(note.text, "a\nb");
  EXPECT_EQ(note.revision, 1);
  EXPECT_EQ(note.location, NoteLocation::notes);
  EXPECT_EQ(note.title, "a");
  EXPECT_EQ(note.createdAt, roundToMilliseconds(created));
  EXPECT_EQ(note.modifiedAt, note.createdAt);
  EXPECT_EQ(scalar<std::string>("SELECT captureSource FROM note WHERE id = ?", note.id), "voice");
  EXPECT_EQ(note.id.size(), 36u);

  Note committed = store_.commitText(note.id, "c\rd", 1, at(5), false);
  EXPECT_EQ(committed.revision, 2);
  EXPECT_EQ(committed.text, "c\nd");
  EXPECT_EQ(committed.title, "c");
  EXPECT_EQ(committed.modifiedAt, at(5));

  try {
    store_.commitText(note.id, "stale", 1, at(6), false);
    FAIL() << "a stale commit went through";
  } catch (const StoreError& error) {
    EXPECT_EQ(error, StoreError::revisionConflict(2));
  }
  EXPECT_EQ(store_.note(note.id), committed);
}

TEST_F(CreationTest, CommitRaisesTheRevisionEvenForTheSameTextAndCanKeepTheDate) {
  Note note = store_.createNote("same", at(0));
  store_.commitText(note.id, "same", 1, at(1), false);
  Note kept = store_.commitText(note.id, "same", 2, at(2), true);
  EXPECT_EQ(kept.revision, 3);
  EXPECT_EQ(kept.modifiedAt, at(1));
}

TEST_F(CreationTest, CommitRefusalsComeInTheirOrder) {
  insert("locked", "x");
  exec("UPDATE note SET isLocked = 1 WHERE id = 'locked'");
  insert("pending", "x");
  exec(
      "INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES ('pending', 1, "
      "'[]')");
  insert("trashed", "x");
  store_.trash({"trashed"}, at(1));

  // A pending privacy transition wins even over a stale revision.
  EXPECT_EQ(
      test::errorOf<NotePrivacyError>([&] { store_.commitText("pending", "y", 99, at(2), false); }),
      NotePrivacyError(NotePrivacyError::Kind::cleanupPending));
  auto refusal = [&](const std::string& id, std::int64_t base) -> std::optional<StoreError> {
    try {
      store_.commitText(id, "y", base, at(2), false);
    } catch (const StoreError& error) {
      return error;
    }
    return std::nullopt;
  };
  EXPECT_EQ(refusal("missing", 1), StoreError::noteNotFound("missing"));
  EXPECT_EQ(refusal("locked", 99), StoreError::noteLocked("locked"));
  // Location and deletion date do not matter to a commit.
  exec("UPDATE note SET deletedAt = modifiedAt WHERE id = 'trashed'");
  EXPECT_EQ(refusal("trashed", 2), std::nullopt);
}

TEST_F(CreationTest, ConflictCopyTakesOverDatesLocationPinsAndImportIdentity) {
  Note source = insert("src", "Keep #work #home", at(0));
  store_.setPins({"src"}, true, {"work", "home"}, true);
  store_.trash({"src"}, at(7));
  // sha256("Keep #work\n"): the import whose last text is the one the copy keeps follows it.
  exec(
      "INSERT INTO external_ref (source, externalId, noteId, importedRevision, importedTextHash) "
      "VALUES ('md', 'kept', 'src', 9, "
      "'6e1e71aac77ec921a041c3e432885c6a11b71b8900777ae2e19f2768314be389'), "
      "('md', 'other', 'src', 1, "
      "'db4ad2be31430992bcc7d620722087520d152617c22424e66cb46b25b85a5723')");

  Note copy = store_.conflictCopy("src", "Keep #work\r\n", at(20));
  EXPECT_NE(copy.id, "src");
  EXPECT_EQ(copy.text, "Keep #work\n");
  EXPECT_EQ(copy.location, NoteLocation::trash);
  EXPECT_EQ(copy.trashedAt, at(7));
  EXPECT_TRUE(copy.isPinnedGlobal);
  EXPECT_EQ(copy.createdAt, source.createdAt);
  EXPECT_EQ(copy.modifiedAt, at(20));
  EXPECT_EQ(copy.revision, 1);
  // Pinned under work, which its text carries, not under home, which it does not.
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(t.displayPath) FROM note_pin p "
                                "JOIN tag t ON t.id = p.tagId WHERE p.noteId = ?",
                                copy.id),
            "work");
  EXPECT_EQ(scalar<std::string>("SELECT noteId FROM external_ref WHERE externalId = 'kept'"),
            copy.id);
  EXPECT_EQ(scalar<std::int64_t>("SELECT importedRevision FROM external_ref "
                                 "WHERE externalId = 'kept'"),
            1);
  EXPECT_EQ(scalar<std::string>("SELECT noteId FROM external_ref WHERE externalId = 'other'"),
            "src");
}

TEST_F(CreationTest, DuplicateIsAFreshNoteWithTheSourceFiles) {
  insert("src", "See ![](a.png)");
  store_.archive({"src"}, at(1));
  store_.setPinned({"src"}, true);
  writeFile(paths_.attachmentsURL() / "src" / "a.png", "png");
  writeFile(paths_.attachmentsURL() / "src" / ".hidden", "h");

  Note copy = store_.duplicateNote("src", at(30));
  EXPECT_EQ(copy.text, "See ![](a.png)");
  EXPECT_EQ(copy.location, NoteLocation::notes);
  EXPECT_FALSE(copy.isPinnedGlobal);
  EXPECT_EQ(copy.createdAt, at(30));
  EXPECT_EQ(copy.revision, 1);
  fs::path folder = paths_.attachmentsURL() / copy.id;
  EXPECT_TRUE(fs::exists(folder / "a.png"));
  EXPECT_FALSE(fs::exists(folder / ".hidden"));
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM staging_batch"), 0);
}

TEST_F(CreationTest, FailedCopyLeavesNoStagedBatch) {
  insert("src", "x");
  exec("UPDATE note SET isLocked = 1 WHERE id = 'src'");
  writeFile(paths_.attachmentsURL() / "src" / "a.png", "png");
  try {
    store_.copyNote("src", "y", at(1));
    FAIL() << "a locked note was copied";
  } catch (const StoreError& error) {
    EXPECT_EQ(error, StoreError::noteLocked("src"));
  }
  fs::path staging = paths_.attachmentsURL() / ".staging";
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM note"), 1);
  EXPECT_EQ(test::errorOf<StoreError>([&] { store_.duplicateNote("missing", at(1)); }),
            StoreError::noteNotFound("missing"));
}

}  // namespace
}  // namespace kivo::test
