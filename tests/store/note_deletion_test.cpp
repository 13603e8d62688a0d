#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/note_privacy.h"
#include "foundation/durable_file.h"
#include "foundation/log.h"
#include "store/note_store.h"
#include "test_support/error_of.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using DeletionTest = StoreTest;

TEST_F(DeletionTest, DeletingANoteRemovesItsFilesAndKeepsItsNeighbours) {
  insert("n1", "#only #shared");
  insert("n10", "#shared");
  exec("UPDATE tag SET isPinned = 1 WHERE pathKey = 'shared'");
  const fs::path journal = paths_.journalURL();
  for (const char* name :
       {"n1.jsonl", "n1.base", "n1.jsonl.unreplayed.1", "n10.jsonl", "n1x.jsonl", "n1"}) {
    writeFile(journal / name);
  }
  writeFile(paths_.attachmentsURL() / "n1" / "a.png");
  writeFile(paths_.attachmentsURL() / "n10" / "a.png");
  writeFile(paths_.thumbnailsURL() / "n1" / "a.png.jpg");

  ScopedLogCapture log;
  store_.deletePermanently({"n1", "n1"});

  EXPECT_FALSE(store_.note("n1"));
  for (const char* gone : {"n1.jsonl", "n1.base", "n1.jsonl.unreplayed.1"}) {
    EXPECT_FALSE(fs::exists(journal / gone)) << gone;
  }
  for (const char* kept : {"n10.jsonl", "n1x.jsonl", "n1"}) {
    EXPECT_TRUE(fs::exists(journal / kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / "n1"));
  EXPECT_FALSE(fs::exists(paths_.thumbnailsURL() / "n1"));
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / "n10" / "a.png"));
  // A tag only the deleted note carried goes; a pinned one stays.
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM tag WHERE pathKey = 'only'"), 0);
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM tag WHERE pathKey = 'shared'"), 1);
  EXPECT_EQ(log.count(LogLevel::error), 0u);
}

TEST_F(DeletionTest, APendingPrivacyTransitionBlocksTheWholeCall) {
  insert("a", "x");
  insert("b", "x");
  writeFile(paths_.attachmentsURL() / "a" / "f.png");
  writeFile(paths_.journalURL() / "a.jsonl");
  exec("INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES ('b', 1, '[]')");
  store_.trash({"a", "b"}, at(1));

  // An unfinished lock or unlock of one note holds back the whole deletion.
  const NotePrivacyError pending(NotePrivacyError::Kind::cleanupPending);
  EXPECT_EQ(test::errorOf<NotePrivacyError>([&] {
              store_.deletePermanently({"a", "b"});
            }),
            pending);
  EXPECT_EQ(test::errorOf<NotePrivacyError>([&] { store_.deleteFromTrash({"a", "b"}); }), pending);
  EXPECT_EQ(test::errorOf<NotePrivacyError>([&] { store_.emptyTrash(); }), pending);
  EXPECT_TRUE(store_.note("a"));
  EXPECT_TRUE(store_.note("b"));
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / "a" / "f.png"));
  EXPECT_TRUE(fs::exists(paths_.journalURL() / "a.jsonl"));

  try {
    store_.deletePermanently({"a", "missing"});
    FAIL() << "a missing note was not reported";
  } catch (const StoreError& error) {
    EXPECT_EQ(error, StoreError::noteNotFound("missing"));
  }
  EXPECT_TRUE(store_.note("a"));
}

TEST_F(DeletionTest, TrashDeletionSkipsNotesOutsideTheTrash) {
  for (const char* id : {"t1", "t2", "archived", "plain"}) insert(id, "x");
  store_.trash({"t1", "t2"}, at(1));
  store_.archive({"archived"}, at(1));

  EXPECT_EQ(store_.deleteFromTrash({"archived", "t2", "missing", "plain", "t2"}),
            std::vector<std::string>{"t2"});
  EXPECT_EQ(store_.emptyTrash(), 1u);
  EXPECT_EQ(store_.emptyTrash(), 0u);
  EXPECT_FALSE(store_.note("t1"));
  EXPECT_TRUE(store_.note("archived"));
  EXPECT_TRUE(store_.note("plain"));
}

TEST_F(DeletionTest, IdentifiersThatAreNotFileNamesNeverReachTheFileSystem) {
  // Folders that the ids would name if they were joined to the note folders as they are.
  writeFile(paths_.attachmentsURL() / "a" / "b", "note a's file");
  writeFile(paths_.journalURL() / "keep.jsonl");
  // Rows the store would refuse to insert now, as an older database may hold them.
  for (const char* id : {"..", ".", "", "a/b"})
    exec("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES (?, 'x', ?, ?)", id, at(0),
         at(0));

  ScopedLogCapture log;
  store_.deletePermanently({"..", ".", "", "a/b"});
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM note"), 0);
  EXPECT_TRUE(fs::exists(paths_.databaseURL()));
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL() / "a" / "b"));
  EXPECT_TRUE(fs::exists(paths_.journalURL() / "keep.jsonl"));
  EXPECT_EQ(log.count(LogLevel::error, "not a file name"), 4u);

  EXPECT_THROW(store_.discardLeftovers(".."), FileError);
  EXPECT_TRUE(fs::exists(paths_.attachmentsURL()));
}

TEST_F(DeletionTest, UnremovableFilesAreLoggedAndTheRestStillGoes) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
  insert("n", "x");
  writeFile(paths_.attachmentsURL() / "n" / "locked" / "f");
  writeFile(paths_.thumbnailsURL() / "n" / "t.jpg");
  fs::permissions(paths_.attachmentsURL() / "n" / "locked",
                  fs::perms::owner_read | fs::perms::owner_exec);

  ScopedLogCapture log;
  store_.deletePermanently({"n"});
  EXPECT_FALSE(store_.note("n"));
  EXPECT_FALSE(fs::exists(paths_.thumbnailsURL() / "n"));
  EXPECT_EQ(log.count(LogLevel::error, "note n: could not remove n"), 1u);
  fs::permissions(paths_.attachmentsURL() / "n" / "locked", fs::perms::owner_all);
}

TEST_F(DeletionTest, LeftoversOfANoteWithoutRowAreSetAside) {
  insert("alive", "x");
  writeFile(paths_.journalURL() / "alive.jsonl");
  EXPECT_FALSE(store_.discardLeftovers("alive"));
  EXPECT_TRUE(fs::exists(paths_.journalURL() / "alive.jsonl"));

  writeFile(paths_.journalURL() / "gone.jsonl", "j");
  writeFile(paths_.journalURL() / "gone.base", "b");
  writeFile(paths_.attachmentsURL() / "gone" / "a.png");
  writeFile(paths_.thumbnailsURL() / "gone" / "a.jpg");
  EXPECT_TRUE(store_.discardLeftovers("gone"));
  EXPECT_TRUE(fs::exists(paths_.journalURL() / "gone.jsonl.unreplayed"));
  EXPECT_TRUE(fs::exists(paths_.journalURL() / "gone.base.unreplayed"));
  EXPECT_FALSE(fs::exists(paths_.journalURL() / "gone.jsonl"));
  EXPECT_FALSE(fs::exists(paths_.attachmentsURL() / "gone"));
  EXPECT_FALSE(fs::exists(paths_.thumbnailsURL() / "gone"));
}

}  // namespace
}  // namespace kivo::test
