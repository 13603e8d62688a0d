#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "attachments/attachment_files.h"
#include "crypto/digest.h"
#include "store/import_records.h"
#include "store/note_store.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class ImportWritesTest : public StoreTest {
 protected:
  ImportedNoteDraft draft(std::string text, std::vector<std::string> pins = {}) {
    ImportedNoteDraft d;
    d.text = std::move(text);
    d.createdAt = at(0);
    d.modifiedAt = at(10);
    d.tagPins = std::move(pins);
    return d;
  }
  static ExternalRefWrite refWrite(std::string id = "item-1") {
    return ExternalRefWrite{"bear",  std::move(id), Timestamp(milliseconds(12'346)),
                            "whole", "text",        SourceMetadata{}};
  }
  ExternalRef ref(const std::string& id = "item-1") { return store_.externalRefs("bear").at(id); }
};

TEST_F(ImportWritesTest, ImportNormalisesTextRoundsDatesAndRecordsTheReference) {
  auto d = draft("Title\r\nbody #Work/Projects",
                 {"#Work/Projects#", "work/projects", "Work//Projects", "#Missing"});
  d.modifiedAt = Timestamp(microseconds(100'000'400));
  d.location = NoteLocation::trash;
  auto w = refWrite();
  w.lastSeenModified = Timestamp(microseconds(12'345'600));
  Note note = ImportRecords::importNote(store_, d, w);

  EXPECT_EQ(note.text, "Title\nbody #Work/Projects");
  EXPECT_EQ(note.title, "Title");
  EXPECT_EQ(note.revision, 1);
  EXPECT_EQ(note.createdAt, at(0));
  EXPECT_EQ(note.modifiedAt, Timestamp(seconds(100)));
  EXPECT_EQ(note.trashedAt, Timestamp(seconds(100)));
  EXPECT_EQ(note.archivedAt, std::nullopt);
  // Three spellings of one pin give one pin; the pin of a tag the text lacks is skipped.
  EXPECT_EQ(pinKeys(note.id), std::vector<std::string>{"work/projects"});
  EXPECT_TRUE(posted());

  ExternalRef stored = ref();
  EXPECT_EQ(stored.noteId, note.id);
  EXPECT_EQ(stored.importedRevision, 1);
  EXPECT_EQ(stored.importedTextHash, hexDigest(sha256("Title\nbody #Work/Projects")));
  EXPECT_EQ(stored.lastSeenModified, Timestamp(milliseconds(12'346)));
  EXPECT_EQ(stored.lastSeenMeta, SourceMetadata{});
  EXPECT_EQ(store_.pinnedTagPaths(note.id), std::vector<std::string>{"Work/Projects"});
}

TEST_F(ImportWritesTest, ImportedTextHashOfCrlfEqualsThatOfLf) {
  Note note = ImportRecords::importNote(store_, draft("a\r\nb"), refWrite());
  EXPECT_EQ(note.text, "a\nb");
  EXPECT_EQ(ref().importedTextHash, hexDigest(sha256("a\nb")));
}

TEST_F(ImportWritesTest, ImportWithoutReferenceAndTheArchiveDate) {
  auto d = draft("x");
  d.location = NoteLocation::archive;
  Note note = ImportRecords::importNote(store_, d);
  EXPECT_EQ(note.archivedAt, at(10));
  EXPECT_EQ(note.trashedAt, std::nullopt);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM external_ref"), 0);
}

TEST_F(ImportWritesTest, DeletedNoteLeavesATombstoneThatRefusesAnotherImport) {
  auto d = draft("x");
  d.attachments = {ImportedAttachment{"a.png", "data", std::nullopt}};
  Note note = ImportRecords::importNote(store_, d, refWrite());
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / note.id / "a.png"));
  store_.deletePermanently({note.id});
  EXPECT_EQ(ref().noteId, std::nullopt);
  fs::remove(notifier_->channelFile());

  try {
    ImportRecords::importNote(store_, d, refWrite());
    FAIL() << "a tombstoned item was imported again";
  } catch (const StoreError& error) {
    EXPECT_EQ(error, StoreError::externalRefTombstoned("bear", "item-1"));
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note"), 0);
  EXPECT_EQ(ref().noteId, std::nullopt);
  EXPECT_FALSE(posted());
  // Neither a note folder nor a staged batch is left behind.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(paths_.attachmentsURL()))
    if (entry.is_regular_file()) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM staging_batch"), 0);
}

TEST_F(ImportWritesTest, ReimportReplacesTextAndPinsAndRaisesTheRevisionOnce) {
  Note first = ImportRecords::importNote(store_, draft("one #a #old", {"a", "old"}), refWrite());
  auto d = draft("two\r\n#a #b", {"b"});
  d.createdAt = at(99);
  d.modifiedAt = at(20);
  d.isReadOnly = true;
  auto w = refWrite();
  w.lastSeenMeta.tagPins = {"b"};
  Note second = ImportRecords::reimportNote(store_, first.id, d, 1, w);

  EXPECT_EQ(second.revision, 2);
  EXPECT_EQ(second.text, "two\n#a #b");
  EXPECT_EQ(second.createdAt, first.createdAt);
  EXPECT_EQ(second.modifiedAt, at(20));
  EXPECT_TRUE(second.isReadOnly);
  EXPECT_EQ(pinKeys(first.id), std::vector<std::string>{"b"});
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM tag WHERE pathKey = 'old'"), 0);
  EXPECT_EQ(ref().importedRevision, 2);
  EXPECT_EQ(ref().importedTextHash, ExternalRef::textHash("two\n#a #b"));
  EXPECT_EQ(ref().lastSeenMeta->tagPins, std::vector<std::string>{"b"});

  // A read-only note is still updated by a metadata update, which keeps text and hash.
  auto meta = draft("ignored text");
  meta.modifiedAt = at(30);
  meta.location = NoteLocation::archive;
  Note third = ImportRecords::updateImportedNote(store_, first.id, meta, 2, refWrite());
  EXPECT_EQ(third.revision, 3);
  EXPECT_EQ(third.text, second.text);
  EXPECT_EQ(third.title, second.title);
  EXPECT_EQ(third.archivedAt, at(30));
  EXPECT_FALSE(third.isReadOnly);
  EXPECT_TRUE(pinKeys(first.id).empty());
  EXPECT_EQ(ref().importedRevision, 3);
  EXPECT_EQ(ref().importedTextHash, ExternalRef::textHash("two\n#a #b"));
}

TEST_F(ImportWritesTest, StaleReimportChangesNothing) {
  auto d = draft("one #a", {"a"});
  d.attachments = {ImportedAttachment{"a.png", "old", std::nullopt}};
  Note first = ImportRecords::importNote(store_, d, refWrite());
  Note current =
      ImportRecords::updateImportedNote(store_, first.id, draft("", {"a"}), 1, refWrite());
  ASSERT_EQ(current.revision, 2);
  ExternalRef before = ref();

  auto stale = draft("two", {});
  stale.attachments = {ImportedAttachment{"a.png", "new", std::nullopt},
                       ImportedAttachment{"b.png", "new", std::nullopt}};
  auto w = refWrite();
  w.lastSeenHash = "changed";
  try {
    ImportRecords::reimportNote(store_, first.id, stale, 1, w);
    FAIL() << "a stale re-import went through";
  } catch (const StoreError& error) {
    EXPECT_EQ(error, StoreError::revisionConflict(2));
  }
  EXPECT_EQ(store_.note(first.id), current);
  EXPECT_EQ(pinKeys(first.id), std::vector<std::string>{"a"});
  EXPECT_EQ(ref(), before);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(paths_.attachmentsURL() / first.id))
    files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"a.png"});
  std::ifstream in(paths_.attachmentsURL() / first.id / "a.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST_F(ImportWritesTest, UpdatesRefuseMissingAndLockedNotes) {
  try {
    ImportRecords::updateImportedNote(store_, "nope", draft(""), 1);
    FAIL();
  } catch (const StoreError& error) {
    EXPECT_EQ(error, StoreError::noteNotFound("nope"));
  }
  Note note = ImportRecords::importNote(store_, draft("x"));
  exec("UPDATE note SET isLocked = 1 WHERE id = ?", note.id);
  try {
    ImportRecords::reimportNote(store_, note.id, draft("y"), 1);
    FAIL();
  } catch (const StoreError& error) {
    EXPECT_EQ(error, StoreError::noteLocked(note.id));
  }
}

TEST_F(ImportWritesTest, TheWriteGuardVetoesImportWrites) {
  struct NewerSchema : std::runtime_error {
    NewerSchema() : std::runtime_error("newer schema") {}
  };
  Note note = ImportRecords::importNote(store_, draft("x"));
  NoteStore guarded = store_.withWriteGuard([](Connection&, WriteStage stage) {
    if (stage == WriteStage::begin) throw NewerSchema();
  });
  auto d = draft("y");
  d.attachments = {ImportedAttachment{"a.png", "data", std::nullopt}};
  EXPECT_THROW(ImportRecords::importNote(guarded, d), NewerSchema);
  EXPECT_THROW(ImportRecords::reimportNote(guarded, note.id, d, 1), NewerSchema);
  EXPECT_THROW(ImportRecords::updateImportedNote(guarded, note.id, d, 1), NewerSchema);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM note"), 1);
  EXPECT_EQ(store_.note(note.id)->revision, 1);
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / note.id));
}

TEST_F(ImportWritesTest, ExternalRefsReadsAllRowsAndToleratesBadMetadata) {
  EXPECT_TRUE(store_.externalRefs("bear").empty());
  Note note = ImportRecords::importNote(store_, draft("x"), refWrite());
  exec(
      "INSERT INTO external_ref (source, externalId, noteId, lastSeenMeta) VALUES "
      "('bear', 'broken', ?, '{\"location\":\"notes\",\"isPinnedGlobal\":false,\"tagPins\":[]}')",
      note.id);
  auto refs = store_.externalRefs("bear");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs.at("broken").noteId, note.id);
  EXPECT_EQ(refs.at("broken").lastSeenMeta, std::nullopt);
  EXPECT_TRUE(store_.externalRefs("applenotes").empty());
}

TEST_F(ImportWritesTest, AnImportOfAnItemWithARowMovesTheRowToTheNewNote) {
  Note first = ImportRecords::importNote(store_, draft("x"), refWrite());
  Note copy = ImportRecords::importNote(store_, draft("conflict copy"), refWrite());
  EXPECT_NE(copy.id, first.id);
  EXPECT_EQ(ref().noteId, copy.id);
  EXPECT_EQ(ref().importedTextHash, ExternalRef::textHash("conflict copy"));
}

}  // namespace
}  // namespace kivo::test
