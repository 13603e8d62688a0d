/*
 * Drives attachment batches from staging to installation against a library folder and a database.
 * Files first go into a batch folder under the staging root, a staging_batch row is then
 * committed, and finishStaged or recoverStaging moves them into the note folder and clears both
 * row and batch folder. The row decides the outcome: a batch that has one can still be installed
 * after its maker died, and one without it is discarded. A lock in the batch folder tells recovery
 * that somebody is still working on it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "attachments/attachment_files.h"
#include "attachments/quarantine.h"
#include "db/app_database.h"
#include "db/note_privacy.h"
#include "foundation/app_paths.h"
#include "foundation/log.h"
#include "test_support/attachment_test_support.h"
#include "test_support/child_process.h"
#include "test_support/db_test_support.h"
#include "test_support/error_of.h"

using namespace kivo;
namespace fs = std::filesystem;

namespace {

using namespace kivo::test;

using Names = std::vector<std::string>;

// One staging_batch row without its createdAt, so tests can compare whole rows. The filenames stay
// raw JSON text, which makes order and spelling part of the comparison.
struct BatchRow {
  std::string id;
  std::string noteId;
  bool replacing;
  std::string filenames;
  bool operator==(const BatchRow&) const = default;
};

// Member order matters: the database is built from the paths, and the files object from both.
// Destruction runs backwards, so the temporary directory goes last.
class StagedBatches : public ::testing::Test {
 protected:
  // The comma expression creates the library directories before the database is constructed. The
  // constructor body would be too late for that, as the members are initialised first.
  StagedBatches()
      : paths{dir.path() / "Library"},
        database((paths.createDirectories(), paths.databaseURL())),
        files(paths, database) {
    files.setClock(clock);
    // Waiting for a lock costs the tests no real time.
    files.setPause([](std::chrono::milliseconds) {});
  }

  void addNote(const std::string& id, bool locked = false) {
    database.write([&](Connection& c) {
      c.execute(
          "INSERT INTO note (id, text, createdAt, modifiedAt, isLocked) VALUES (?, ?, ?, ?, ?)", id,
          "# " + id, clock.now(), clock.now(), locked);
    });
  }
  // Recording takes the connection of an open write, so the row commits or rolls back with
  // whatever else that write does.
  void record(const AttachmentFiles::Staged& staged) {
    database.write([&](Connection& c) { files.recordStaging(staged, std::nullopt, c); });
  }
  // Bypasses recordStaging to build states it would not leave, such as two rows for one note or
  // filenames that are not JSON.
  void insertRow(const BatchRow& row) {
    database.write([&](Connection& c) {
      c.execute(
          "INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) VALUES (?, ?, "
          "?, ?, ?)",
          row.id, row.noteId, row.replacing, row.filenames, clock.now());
    });
  }
  // Rowid order lists the older row first.
  std::vector<BatchRow> rows() {
    return database.read([](Connection& c) {
      std::vector<BatchRow> out;
      auto s =
          c.prepare("SELECT id, noteId, replacing, filenames FROM staging_batch ORDER BY rowid");
      while (s.step())
        out.push_back({s.columnText(0), s.columnText(1), s.columnBool(2), s.columnText(3)});
      return out;
    });
  }
  // Only computes the path; the folder need not exist.
  fs::path batchFolder(const std::string& id) const { return files.stagingRoot() / id; }

  test::TempDir dir;
  ManualClock clock;
  AppPaths paths;
  AppDatabase database;
  AttachmentFiles files;
};

// One id has upper-case and the other lower-case hex digits, so recovery has to recognise both
// spellings as batches.
constexpr const char* kBatchA = "AAAAAAAA-0000-4000-8000-000000000001";
constexpr const char* kBatchB = "bbbbbbbb-0000-4000-8000-000000000002";

// ---- recording and finishing

TEST_F(StagedBatches, RecordedBatchIsInstalledAfterTheCommit) {
  addNote("N");
  // This file is not part of the batch. It must survive, because a batch that is not replacing
  // adds to the note folder.
  writeFile(files.noteFolder("N") / "keep.txt", "untouched");
  auto staged = files.stage("N", {{"50% off.pdf", "half", {}}});
  // Inside the batch folder "%" is written as "%25". The row and the installed file use the plain
  // name, so finishing has to undo the escape.
  fs::path stagedFile = batchFolder(staged.batchID) / "N" / "50%25 off.pdf";
  EXPECT_EQ(readAll(stagedFile), "half");

  record(staged);
  EXPECT_EQ(rows(), (std::vector<BatchRow>{{staged.batchID, "N", false, R"(["50% off.pdf"])"}}));
  files.finishStaged(staged);

  EXPECT_EQ(listNames(files.noteFolder("N")), (Names{"50% off.pdf", "keep.txt"}));
  EXPECT_EQ(readAll(files.noteFolder("N") / "50% off.pdf"), "half");
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(batchFolder(staged.batchID)));
  // Finishing releases the lock itself, although the staged object is still alive here.
  EXPECT_FALSE(staged.lock->isHeld());
}

TEST_F(StagedBatches, EmptyBatchesRecordOnlyWhenReplacing) {
  addNote("N");
  writeFile(files.noteFolder("N") / "old.png", "old");
  auto empty = files.stage("N", {});
  record(empty);
  // No files and nothing to replace means no work to remember, so no row is written, and finishing
  // leaves old.png alone.
  EXPECT_TRUE(rows().empty());
  files.finishStaged(empty);
  EXPECT_EQ(listNames(files.noteFolder("N")), Names{"old.png"});

  // An empty replacing batch empties the note folder.
  empty.replacing = true;
  // The same batch now needs a row even with the list "[]", since removing old.png is work that
  // must be remembered until it is finished.
  record(empty);
  EXPECT_EQ(rows(), (std::vector<BatchRow>{{empty.batchID, "N", true, "[]"}}));
  files.finishStaged(empty);
  EXPECT_EQ(listNames(files.noteFolder("N")), Names{});
  EXPECT_TRUE(rows().empty());
}

TEST_F(StagedBatches, LaterRecordSupersedesAnEarlierBatch) {
  addNote("N");
  writeFile(files.noteFolder("N") / "old.txt", "old");
  auto first = files.stage("N", {{"first.txt", "1", {}}});
  auto second = files.stage("N", {{"second.txt", "2", {}}});
  second.replacing = true;
  record(first);
  // A note has at most one recorded batch: recording the second removes the row of the first.
  record(second);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows().front().id, second.batchID);

  ScopedLogCapture logs;
  // The first batch no longer finds its row, so finishing it removes its folder and leaves the
  // note folder untouched. old.txt is still there afterwards because the replacing batch has not
  // been finished yet.
  files.finishStaged(first);
  EXPECT_EQ(logs.count(LogLevel::notice,
                       "staging batch " + first.batchID + " superseded by a newer one; discarded"),
            1u);
  EXPECT_FALSE(fs::exists(batchFolder(first.batchID)));
  EXPECT_EQ(listNames(files.noteFolder("N")), Names{"old.txt"});

  files.finishStaged(second);
  EXPECT_EQ(listNames(files.noteFolder("N")), Names{"second.txt"});
  EXPECT_TRUE(rows().empty());
}

TEST_F(StagedBatches, CopyBatchRepairsAFailedCopyWhenFinished) {
  addNote("SRC");
  addNote("DST");
  writeFile(files.noteFolder("SRC") / "a.txt", "a");
  // A folder under an attachment's name makes that one copy fail while a.txt and c.txt are staged
  // normally.
  writeFile(files.noteFolder("SRC") / "b.txt" / "x", "a folder: the first copy fails");
  writeFile(files.noteFolder("SRC") / "c.txt", "c");
  auto staged = files.copyAttachments("SRC", "DST");
  ASSERT_TRUE(staged && staged->copySource);
  record(*staged);
  // The row lists all three names, including b.txt, which has no staged file. The difference
  // between the two is what finishing has to fetch again from the source.
  EXPECT_EQ(rows().front().filenames, R"(["a.txt","b.txt","c.txt"])");

  // By the time the batch is finished the file can be read, and c.txt has gone from the source.
  fs::remove_all(files.noteFolder("SRC") / "b.txt");
  writeFile(files.noteFolder("SRC") / "b.txt", "b");
  // a.txt and c.txt come from the batch folder, and b.txt is read from the source note at this
  // moment.
  files.finishStaged(*staged);
  EXPECT_EQ(listNames(files.noteFolder("DST")), (Names{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(readAll(files.noteFolder("DST") / "b.txt"), "b");
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(batchFolder(staged->batchID)));

  // Second round: a.txt and b.txt are staged, while c.txt and d.txt are folders and fail. Before
  // finishing, c.txt disappears and d.txt becomes a file, so DST2 ends up with a, b and d. The
  // missing c.txt does not keep the row alive.
  fs::remove(files.noteFolder("SRC") / "c.txt");
  writeFile(files.noteFolder("SRC") / "d.txt" / "x", "fails again");
  writeFile(files.noteFolder("SRC") / "c.txt" / "x", "fails too");
  addNote("DST2");
  auto again = files.copyAttachments("SRC", "DST2");
  ASSERT_TRUE(again && again->copySource);
  record(*again);
  fs::remove_all(files.noteFolder("SRC") / "c.txt");  // gone: skipped without counting
  fs::remove_all(files.noteFolder("SRC") / "d.txt");
  writeFile(files.noteFolder("SRC") / "d.txt", "d");
  files.finishStaged(*again);
  EXPECT_EQ(listNames(files.noteFolder("DST2")), (Names{"a.txt", "b.txt", "d.txt"}));
  EXPECT_TRUE(rows().empty());
}

TEST_F(StagedBatches, RecordingResetsTextRecognitionOfReplacedFiles) {
  addNote("N");
  addNote("L", /*locked=*/true);
  // Each row is one case for the batch staged below: 1 matches scan.PNG by key though not by case,
  // 2 matches by name but is in the locked state, 3 is not in the batch, and 4 has a matching key
  // in another note. The search text starts as the words of the two "done" rows of N.
  database.write([&](Connection& c) {
    c.execute("UPDATE note SET text = '![](Scan.png) ![](other.png)' WHERE id = 'N'");
    for (auto [id, note, name, state] :
         {std::tuple{"1", "N", "Scan.png", "done"}, std::tuple{"2", "N", "secret.png", "locked"},
          std::tuple{"3", "N", "other.png", "done"}, std::tuple{"4", "L", "scan.png", "done"}})
      c.execute(
          "INSERT INTO attachment (id, noteId, filename, filenameKey, createdAt, updatedAt, "
          "ocrState, ocrText, sha256) VALUES (?, ?, ?, lower(?), ?, ?, ?, ?, 'ab')",
          id, note, name, name, clock.now(), clock.now(), state, std::string(id) + "words");
    c.execute("INSERT INTO note_search_content (noteId, ocrText) VALUES ('N', '1words\n3words')");
  });
  // Flattens each row to id:state:text:hash with "-" for NULL, so a row that was reset reads
  // "1:pending:-:-".
  auto states = [&] {
    return textColumn(database,
                      "SELECT id || ':' || ocrState || ':' || ifnull(ocrText, '-') || ':' || "
                      "ifnull(sha256, '-') FROM attachment ORDER BY id");
  };
  auto ocrText = [&] {
    return database.read([](Connection& c) {
      return c.selectOne<std::string>("SELECT ocrText FROM note_search_content WHERE noteId = 'N'");
    });
  };

  auto staged = files.stage("N", {{"scan.PNG", "1", {}}, {"secret.png", "2", {}}});
  record(staged);
  // Only row 1 is reset, losing its text and hash because both described the old file. Row 2 keeps
  // everything although secret.png is staged again, since its state is locked.
  EXPECT_EQ(states(),
            (Names{"1:pending:-:-", "2:locked:2words:ab", "3:done:3words:ab", "4:done:4words:ab"}));
  // Recording also rebuilds the note's search text. Otherwise a search would still find words of
  // the file being replaced.
  EXPECT_EQ(ocrText(), "3words");
  files.discard(staged);

  // A locked note's rows are reset too; it has no search text to refresh.
  auto locked = files.stage("L", {{"scan.png", "1", {}}});
  record(locked);
  // The rows are ordered by id, so the last one is row 4.
  EXPECT_EQ(states().back(), "4:pending:-:-");
  files.discard(locked);
}

TEST_F(StagedBatches, FailedRecordLeavesNothing) {
  addNote("N");
  // An unfinished privacy transition for the note makes recording refuse with cleanupPending.
  database.write([](Connection& c) {
    c.execute(
        "INSERT INTO privacy_transition (noteId, targetLocked, filenames) VALUES ('N', 1, '[]')");
  });
  EXPECT_EQ(
      test::errorOf<NotePrivacyError>([&] {
        files.installImported("N", {{"a.txt", "a", {}}}, false, [](Connection&) { return 1; });
      }),
      NotePrivacyError(NotePrivacyError::Kind::cleanupPending));
  EXPECT_EQ(
      test::errorOf<NotePrivacyError>([&] { files.addImported("a", "a.txt", "N", std::nullopt); }),
      NotePrivacyError(NotePrivacyError::Kind::cleanupPending));
  // A refused import could leave traces in three places: the staging root, the table and the note
  // folder.
  EXPECT_EQ(listNames(files.stagingRoot()), Names{});
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(files.noteFolder("N")));
}

TEST_F(StagedBatches, InstallImportedRunsTheBodyInTheRecordingTransaction) {
  addNote("N");
  // The body's update and the batch row share one transaction, and the body's return value is
  // handed back to the caller.
  int result = files.installImported("N", {{"a.txt", "a", {}}}, false, [&](Connection& c) {
    c.execute("UPDATE note SET text = 'with a' WHERE id = 'N'");
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(readAll(files.noteFolder("N") / "a.txt"), "a");
  EXPECT_TRUE(rows().empty());

  // This batch is replacing on purpose. Had it been installed despite the exception, a.txt would
  // be gone, so its survival below shows that nothing took effect. The text "with a" shows that
  // the body's own update was rolled back as well.
  EXPECT_THROW(files.installImported("N", {{"b.txt", "b", {}}}, true,
                                     [](Connection& c) -> int {
                                       c.execute("UPDATE note SET text = 'lost' WHERE id = 'N'");
                                       throw std::runtime_error("body failed");
                                     }),
               std::runtime_error);
  EXPECT_EQ(listNames(files.noteFolder("N")), Names{"a.txt"});
  EXPECT_EQ(listNames(files.stagingRoot()), Names{});
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(database.read([](Connection& c) {
    return c.selectOne<std::string>("SELECT text FROM note WHERE id = 'N'");
  }),
            "with a");
}

TEST_F(StagedBatches, DirectImportTakesTheFirstFreeName) {
  addNote("N");
  writeFile(files.noteFolder("N") / "photo.png", "1");
  writeFile(files.noteFolder("N") / "photo 2.png", "2");
  writeFile(files.noteFolder("N") / "README", "r");
  writeFile(files.noteFolder("N") / "Notes.TXT", "n");
  // Numbering starts at 2 and goes before the extension. With photo.png and "photo 2.png" taken,
  // the next import becomes "photo 3.png"; README has no extension, so the number goes at the end.
  struct Case {
    const char* name;
    const char* stored;
  } cases[] = {
      {"photo.png", "photo 3.png"}, {"README", "README 2"},
      {"notes.txt", "notes 2.txt"},  // same attachment by key, though the case differs
      {"new.pdf", "new.pdf"},       {".profile", ".profile"},
  };
  // The cases share one note folder and run in order. None of the stored names may take a name
  // that a later case expects to be free.
  for (const auto& c : cases) {
    EXPECT_EQ(files.addImported("data", c.name, "N", std::nullopt), c.stored) << c.name;
    EXPECT_EQ(readAll(files.noteFolder("N") / c.stored), "data");
    EXPECT_TRUE(readQuarantine(files.noteFolder("N") / c.stored).has_value());
  }
  // Numbering a new file must not overwrite the one that already had the name.
  EXPECT_EQ(readAll(files.noteFolder("N") / "photo.png"), "1");
  EXPECT_EQ(listNames(files.stagingRoot()), Names{});
  EXPECT_TRUE(rows().empty());
}

// ---- recovery

TEST_F(StagedBatches, RecoveryWithNothingToDo) {
  // Runs before this test creates a staging root, and then again with an empty one. All counts
  // stay zero in both cases.
  EXPECT_EQ(files.recoverStaging(), AttachmentFiles::Recovery{});
  fs::create_directories(files.stagingRoot());
  EXPECT_EQ(files.recoverStaging(), AttachmentFiles::Recovery{});
}

TEST_F(StagedBatches, RecoveryInstallsNewestAndDiscardsTheRest) {
  addNote("N");
  addNote("M");
  writeFile(files.noteFolder("N") / "stale.txt", "stale");
  // Older row of N, then the newest; a row of a deleted note; a replacing row without folder.
  insertRow({kBatchA, "N", false, R"(["old.txt"])"});
  writeFile(batchFolder(kBatchA) / "N" / "old.txt", "old");
  insertRow({kBatchB, "N", true, R"(["new%.txt"])"});
  writeFile(batchFolder(kBatchB) / "N" / "new%25.txt", "new");
  insertRow({"CCCCCCCC-0000-4000-8000-000000000003", "GONE", false, R"(["x"])"});
  writeFile(batchFolder("CCCCCCCC-0000-4000-8000-000000000003") / "GONE" / "x", "x");
  writeFile(files.noteFolder("M") / "Keep.PNG", "k");
  writeFile(files.noteFolder("M") / "drop.png", "d");
  // This row has no batch folder, but its list still says what to keep: "keep.png" matches
  // Keep.PNG by key, so only drop.png is removed.
  insertRow({"DDDDDDDD-0000-4000-8000-000000000004", "M", true, R"(["keep.png"])"});
  // Unrecorded batch folder; a stray file and a folder that is no batch.
  writeFile(batchFolder("EEEEEEEE-0000-4000-8000-000000000005") / "N" / "half.txt", "h");
  writeFile(files.stagingRoot() / "notes.txt", "stray");
  writeFile(files.stagingRoot() / "not-a-batch" / "x", "x");

  auto counts = files.recoverStaging();
  // Installed are the newest batch of N and the one of M. Discarded are the older batch of N, the
  // batch of the note that does not exist, and the folder without a row.
  EXPECT_EQ(counts, (AttachmentFiles::Recovery{.installed = 2, .discarded = 3}));
  // stale.txt is gone because the newest batch is replacing, and "new%25.txt" has its plain name
  // back.
  EXPECT_EQ(listNames(files.noteFolder("N")), Names{"new%.txt"});
  EXPECT_EQ(listNames(files.noteFolder("M")), Names{"Keep.PNG"});
  EXPECT_FALSE(fs::exists(files.noteFolder("GONE")));
  EXPECT_TRUE(rows().empty());
  // Entries whose names do not have the form of a batch id are not touched.
  EXPECT_EQ(listNames(files.stagingRoot()), (Names{"not-a-batch", "notes.txt"}));
  EXPECT_EQ(files.recoverStaging(), AttachmentFiles::Recovery{});
}

TEST_F(StagedBatches, RecoveryRetriesAFailedMoveOnTheNextRun) {
  addNote("N");
  insertRow({kBatchA, "N", false, R"(["a","b","c"])"});
  for (const char* name : {"a", "b", "c"}) writeFile(batchFolder(kBatchA) / "N" / name, name);
  // A file cannot be renamed over a folder, so b fails while a and c can move.
  writeFile(files.noteFolder("N") / "b" / "inside", "a folder in the way");

  // The batch counts as installed even with a failed move. Its row and folder stay, holding just
  // b, so the next run can try again.
  EXPECT_EQ(files.recoverStaging(),
            (AttachmentFiles::Recovery{.installed = 1, .failedRenames = 1}));
  EXPECT_EQ(listNames(batchFolder(kBatchA) / "N"), Names{"b"});
  EXPECT_EQ(rows().size(), 1u);

  fs::remove_all(files.noteFolder("N") / "b");
  // a and c are no longer in the batch folder but are still listed in the row. The second run must
  // not count them as failures.
  EXPECT_EQ(files.recoverStaging(), (AttachmentFiles::Recovery{.installed = 1}));
  EXPECT_EQ(listNames(files.noteFolder("N")), (Names{"a", "b", "c"}));
  EXPECT_FALSE(fs::exists(batchFolder(kBatchA)));
  EXPECT_TRUE(rows().empty());
}

TEST_F(StagedBatches, RecoverySkipsBatchesLockedElsewhere) {
  addNote("N");
  insertRow({kBatchA, "N", false, R"(["a"])"});
  writeFile(batchFolder(kBatchA) / "N" / "a", "a");
  // Without its lock this batch would be discarded for having no row. The lock protects it,
  // because its maker may still be about to record it.
  writeFile(batchFolder(kBatchB) / "N" / "b", "b");  // unrecorded
  auto lockA = BatchLock::acquire(batchFolder(kBatchA) / ".lock", 1);
  auto lockB = BatchLock::acquire(batchFolder(kBatchB) / ".lock", 1);
  int pauses = 0;
  files.setPause([&](std::chrono::milliseconds) { ++pauses; });

  EXPECT_EQ(files.recoverStaging(), (AttachmentFiles::Recovery{.skipped = 2}));
  // Twenty attempts per batch have 19 pauses between them, which makes 38 for the two batches.
  EXPECT_EQ(pauses, 2 * 19);
  EXPECT_TRUE(fs::exists(batchFolder(kBatchA) / "N" / "a"));
  EXPECT_TRUE(fs::exists(batchFolder(kBatchB) / "N" / "b"));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(StagedBatches, RecoveryKeepsRowsItCannotTrust) {
  addNote("N");
  writeFile(files.noteFolder("N") / "precious.txt", "keep me");
  writeFile(dir.path() / "Library" / "outside.txt", "keep me too");
  // Reading this list as empty would be destructive: the row is replacing, so precious.txt would
  // be deleted.
  insertRow({kBatchA, "N", true, "not json"});
  writeFile(batchFolder(kBatchA) / "N" / "a", "a");
  // Used as a path component, ".." leads to a parent directory. As a note id it would point the
  // emptying at the wrong folder, and as a batch id it would do so for the removal of the batch.
  insertRow({kBatchB, "..", true, "[]"});
  insertRow({"..", "N", false, "[]"});
  ScopedLogCapture logs;

  EXPECT_EQ(files.recoverStaging(), (AttachmentFiles::Recovery{.skipped = 3}));
  EXPECT_EQ(readAll(files.noteFolder("N") / "precious.txt"), "keep me");
  EXPECT_EQ(readAll(dir.path() / "Library" / "outside.txt"), "keep me too");
  EXPECT_TRUE(fs::exists(batchFolder(kBatchA) / "N" / "a"));
  // Skipped rows stay in the table instead of being dropped.
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(logs.count(LogLevel::error, "staging batch " + std::string(kBatchA) +
                                            ": filenames not readable; skipped"),
            1u);
  EXPECT_EQ(logs.count(LogLevel::error, "identifiers are not file names; skipped"), 2u);
}

TEST_F(StagedBatches, PendingStagingIsVisibleToOtherSubsystems) {
  EXPECT_FALSE(files.hasStagingEntries("N"));
  EXPECT_FALSE(files.hasForeignStaging("A"));
  writeFile(batchFolder(kBatchA) / "N" / "x", "x");
  // A copy-source file holds the id of the note being copied from. The trailing newline must not
  // prevent the match.
  writeFile(batchFolder(kBatchB) / "copy-source", "A\n");
  // This folder does contain an "A", but its own name is no batch id, so it does not count as
  // staging for that note.
  writeFile(files.stagingRoot() / "not-a-batch" / "A" / "x", "x");
  // The two queries look at opposite ends of a copy: hasStagingEntries asks whether files wait for
  // the note, and hasForeignStaging whether another batch still depends on it as a source.
  EXPECT_TRUE(files.hasStagingEntries("N"));
  EXPECT_FALSE(files.hasStagingEntries("A"));
  EXPECT_TRUE(files.hasForeignStaging("A"));
  EXPECT_FALSE(files.hasForeignStaging("N"));
}

// Stages and commits a batch in the library at args[0], reports, and holds the batch's lock
// until it is killed.
KIVO_CHILD_ROUTINE(stageAndHoldBatch) {
  // Runs in a separate process with its own database object on the same library, as a second
  // running instance would.
  AppPaths paths{args.at(0)};
  AppDatabase own(paths.databaseURL());
  AttachmentFiles childFiles(paths, own);
  auto staged = childFiles.stage("N", {{"crash.txt", "survives", {}}});
  // The commit must come before the byte is written, because the parent takes the byte as proof
  // that row and lock exist.
  own.write([&](Connection& c) { childFiles.recordStaging(staged, std::nullopt, c); });
  char ok = 'k';
  (void)!::write(reportFd, &ok, 1);
  // pause() returns after a handled signal, hence the loop. The staged object stays in scope, so
  // the lock is held and the batch is never finished.
  for (;;) ::pause();
}

// A child process stages and commits, then dies before finishing; the next launch installs.
TEST_F(StagedBatches, CrashBetweenCommitAndFinishIsRecovered) {
  addNote("N");
  auto child = ChildProcess::start("stageAndHoldBatch", {paths.root.string()});
  char byte = 0;
  // Blocks until the child has committed. Recovering earlier could find no batch at all.
  ASSERT_TRUE(child.read(&byte, 1));

  // While the maker lives, its batch is left alone.
  EXPECT_EQ(files.recoverStaging(), (AttachmentFiles::Recovery{.skipped = 1}));

  child.kill();
  // The child must be gone before recovery runs, or its lock could still be held. Death by signal
  // also means that no destructor tidied up the batch.
  ASSERT_TRUE(WIFSIGNALED(child.wait()));
  EXPECT_EQ(files.recoverStaging(), (AttachmentFiles::Recovery{.installed = 1}));
  EXPECT_EQ(readAll(files.noteFolder("N") / "crash.txt"), "survives");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(listNames(files.stagingRoot()), Names{});
}

}  // namespace
