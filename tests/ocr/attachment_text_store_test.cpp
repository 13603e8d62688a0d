/*
 * Checks how recognition results are scheduled, stored and kept in the attachment table. Tests put
 * rows into a wanted state with direct SQL, call the store, and compare the columns as one joined
 * string. They cover which rows are due and in what order, which notes may be read or written, and
 * when earlier text survives a failure, a missing file or a download. Time comes from a manual
 * clock, so age limits are hit exactly and a write shows up as a changed time. The last two tests
 * cover the text clipping and the file facts that tell whether a file has changed.
 */
#include "ocr/attachment_text_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ocr/ocr_library.h"
#include "sync/sync_queue_error.h"

using namespace kivo;
using namespace kivo::test;
using namespace std::chrono_literals;

namespace {

// Gives "note/file" strings, so that one comparison checks both which jobs came back and their
// order.
std::vector<std::string> names(const std::vector<OCRJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& job : jobs) out.push_back(job.noteId + "/" + job.filename);
  return out;
}

class AttachmentTextStoreTest : public OCRLibraryTest {
 protected:
  // Writes the columns directly, past the store's own checks, and leaves updatedAt as it was. An
  // empty optional is meant for NULL.
  void setState(const std::string& note, const std::string& name, const char* state,
                std::optional<int> version, std::optional<Timestamp> ocrAt) {
    sql("UPDATE attachment SET ocrState = ?, ocrVersion = ?, ocrAt = ? WHERE noteId = ? AND "
        "filename = ?",
        state, version, ocrAt, note, name);
  }
  // A "done" row with text, size and file date.
  void setDone(const std::string& note, const std::string& name, std::int64_t size,
               Timestamp fileDate) {
    // The recognition time lies an hour back, so a later store at the current time can be told
    // from the old one.
    sql("UPDATE attachment SET ocrState = 'done', ocrText = 'old words', ocrVersion = 1, ocrAt = "
        "?, byteSize = ?, fileModifiedAt = ?, sha256 = 'abc' WHERE noteId = ? AND filename = ?",
        clock.now() - 1h, size, fileDate, note, name);
  }
  std::string searchText(const std::string& note) {
    return *db.read([&](Connection& c) {
      return c.selectOne<std::string>("SELECT ocrText FROM note_search_content WHERE noteId = ?",
                                      note);
    });
  }
  // This is the stamp storeResult compares with the row. The row has to exist, since the optional
  // is dereferenced unchecked.
  Timestamp updatedAt(const std::string& note, const std::string& name) {
    return *store.currentUpdatedAt(note, name);
  }
};

TEST_F(AttachmentTextStoreTest, DueRowsComeByClassThenAgeAndOnlyFromEligibleNotes) {
  // The order is pending, outdated version, failed, missing. Both age limits are inclusive: a
  // failure is due at 6 h and a missing file at 10 min, while 1 h and 9 min are too early. Version
  // 0 is outdated; -1 marks kept text and is not due, nor is a skipped file of version 1.
  addNote("N", {"p.png", "d0.png", "kept.png", "f6.png", "f1.png", "s.png", "m9.png", "m10.png"});
  const Timestamp now = clock.now();
  setState("N", "d0.png", "done", 0, now - 7h);
  setState("N", "kept.png", "done", -1, now - 7h);
  setState("N", "f6.png", "failed", 1, now - 6h);
  setState("N", "f1.png", "failed", 1, now - 1h);
  setState("N", "s.png", "skipped", 1, now - 7h);
  setState("N", "m9.png", "missing", std::nullopt, now - 9min);
  setState("N", "m10.png", "missing", std::nullopt, now - 10min);
  addNote("Archived", {"a.png"});
  sql("UPDATE note SET location = 'archive' WHERE id = 'Archived'");
  addNote("Trashed", {"t.png"});
  sql("UPDATE note SET location = 'trash' WHERE id = 'Trashed'");
  addNote("Staging", {"s.png"});
  // An open staging batch shuts out its whole note, though the attachment itself is pending.
  sql("INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) VALUES ('b', "
      "'Staging', 0, '[]', ?)",
      now);

  EXPECT_EQ(
      names(store.dueBacklogJobs(now, 100)),
      (std::vector<std::string>{"N/p.png", "Archived/a.png", "N/d0.png", "N/f6.png", "N/m10.png"}));
  // The limit cuts the sorted list, so the first classes win. A negative limit gives nothing; it
  // does not mean "no limit".
  EXPECT_EQ(names(store.dueBacklogJobs(now, 2)),
            (std::vector<std::string>{"N/p.png", "Archived/a.png"}));
  EXPECT_TRUE(store.dueBacklogJobs(now, -1).empty());
  // A result of an older version is due for the note at once, whatever its age.
  setState("N", "d0.png", "done", 0, now);
  // For a single note, the failed and missing rows stay out, even f6.png and m10.png, whose
  // waiting time is over. Those are left to the backlog.
  EXPECT_EQ(names(store.dueJobs("N")), (std::vector<std::string>{"N/p.png", "N/d0.png"}));
  EXPECT_TRUE(store.dueJobs("Trashed").empty());
  EXPECT_TRUE(store.dueJobs("Staging").empty());
  EXPECT_TRUE(store.hasStagingBatch("Staging"));
  EXPECT_FALSE(store.isEligible("Staging", "s.png"));
  EXPECT_TRUE(store.isEligible("N", "P.PNG"));  // found by the filename key

  sql("UPDATE attachment SET byteSize = 5, fileModifiedAt = ? WHERE filename = 'f1.png'", now);
  // This query covers failures too fresh for the backlog and hands back their stored facts, so a
  // caller can see whether the file has changed since. f6.png is six hours old and has no facts,
  // so it is not listed.
  const auto failed = store.recentlyFailedJobs(now, 10);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, (OCRJob{"N", "f1.png"}));
  EXPECT_EQ(failed[0].second.size, 5);
}

TEST_F(AttachmentTextStoreTest, ReusableTextComesFromCurrentTextOfReadableNotes) {
  addNote("A", {"a.png"});
  addNote("L", {"l.png"});
  // Kept text, version -1, may be reused like text of version 1. Text of a locked note must not
  // reach another note, even when the digest matches.
  sql("UPDATE attachment SET ocrState = 'done', ocrText = 'kept', ocrVersion = -1, sha256 = 'h1' "
      "WHERE noteId = 'A'");
  sql("UPDATE attachment SET ocrState = 'done', ocrText = 'secret', ocrVersion = 1, sha256 = "
      "'h2' WHERE noteId = 'L'");
  sql("UPDATE note SET isLocked = 1 WHERE id = 'L'");
  EXPECT_EQ(store.reusableText("h1"), "kept");
  EXPECT_EQ(store.reusableText("h2"), std::nullopt);
  EXPECT_EQ(store.reusableText("h3"), std::nullopt);
}

TEST_F(AttachmentTextStoreTest, TextResultIsClippedAndReachesSearch) {
  addNote("N", {"a.png"});
  const Timestamp fileDate = clock.now() - 1h;
  // The stamp read just before the call matches the row, so the write goes through. The last
  // argument carries the size and date that later tell whether the file is still the same.
  store.storeResult("N", "a.png", updatedAt("N", "a.png"),
                    OCRResult::recognized("Quittung 12", "d1", 42, fileDate),
                    AttachmentTextStore::currentVersion, OCRFileFacts{42, fileDate});
  EXPECT_EQ(row("N", "a.png", "ocrState, ocrText, ocrVersion, sha256, byteSize"),
            "done|Quittung 12|1|d1|42");
  EXPECT_EQ(searchText("N"), "quittung 12");  // folded for search
}

TEST_F(AttachmentTextStoreTest, RowChangedSinceTheJobReadItIsNotWritten) {
  addNote("N", {"a.png"});
  // Moves the clock away from the row's creation time, so that an unwanted write would show in the
  // compared times.
  clock.advance(5s);
  const Timestamp stamp = updatedAt("N", "a.png");
  const std::string before = row("N", "a.png", "ocrState, ocrAt, updatedAt");
  // The stamp must match exactly: one millisecond off and the result is dropped without an
  // exception. The same call with the right stamp then writes, so nothing else was in the way.
  store.storeResult("N", "a.png", stamp - 1ms, OCRResult::none("d"), 1, std::nullopt);
  EXPECT_EQ(row("N", "a.png", "ocrState, ocrAt, updatedAt"), before);
  store.storeResult("N", "a.png", stamp, OCRResult::none("d"), 1, std::nullopt);
  EXPECT_EQ(row("N", "a.png", "ocrState, sha256"), "none|d");
}

TEST_F(AttachmentTextStoreTest, NothingIsWrittenForNotesThatMayNotBeRead) {
  // Each statement takes the note id as its single parameter and sets up one obstacle alone.
  const std::vector<std::pair<const char*, const char*>> guards = {
      {"locked", "UPDATE note SET isLocked = 1 WHERE id = ?"},
      {"trashed", "UPDATE note SET location = 'trash' WHERE id = ?"},
      {"deleted", "UPDATE note SET deletedAt = '2020-01-01 00:00:00.000' WHERE id = ?"},
      {"staging",
       "INSERT INTO staging_batch (id, noteId, replacing, filenames, createdAt) VALUES "
       "('b', ?, 0, '[]', '2020-01-01 00:00:00.000')"},
      {"row deleted",
       "UPDATE attachment SET deletedAt = '2020-01-01 00:00:00.000' WHERE noteId = ?"},
  };
  int n = 0;
  for (const auto& [name, statement] : guards) {
    SCOPED_TRACE(name);
    // A new note per guard (G1, G2 and so on) keeps the obstacles from adding up.
    const std::string id = "G" + std::to_string(++n);
    addNote(id, {"a.png"});
    sql(statement, id);
    // Without an expected stamp the stamp check does not apply, so the state of the note or row is
    // what stops the write. It stops quietly: nothing is thrown and the row stays pending.
    store.storeResult(id, "a.png", std::nullopt, OCRResult::failed(), 1, std::nullopt);
    EXPECT_EQ(row(id, "a.png", "ocrState, ocrAt"), "pending|NULL");
  }
}

TEST_F(AttachmentTextStoreTest, FailureOrMissingFileKeepsTextOfAnUnchangedFile) {
  const Timestamp fileDate = clock.now() - 2h;
  struct Case {
    const char* name;
    OCRResult result;
    std::optional<OCRFileFacts> facts;
    const char* expected;  // ocrState, ocrText, ocrVersion, byteSize
  };
  // A failure keeps the text when the size is equal and the dates differ by less than 2 ms. At 2
  // ms, with another size or without facts, the file counts as changed and the text goes. A
  // missing file keeps text and size, since it says nothing about new content. A skipped result
  // clears the text even though the facts match.
  const std::vector<Case> cases = {
      {"failed, dates 1 ms apart", OCRResult::failed(), OCRFileFacts{10, fileDate + 1ms},
       "done|old words|1|10"},
      {"failed, dates 2 ms apart", OCRResult::failed(), OCRFileFacts{10, fileDate + 2ms},
       "failed|NULL|1|10"},
      {"failed, other size", OCRResult::failed(), OCRFileFacts{11, fileDate}, "failed|NULL|1|11"},
      {"failed without facts", OCRResult::failed(), std::nullopt, "failed|NULL|1|NULL"},
      {"missing", OCRResult::missing(), std::nullopt, "done|old words|1|10"},
      {"skipped", OCRResult::skipped(), OCRFileFacts{10, fileDate}, "skipped|NULL|1|10"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "C" + std::to_string(++n);
    addNote(id, {"a.png"});
    setDone(id, "a.png", 10, fileDate);
    clock.advance(1s);
    store.storeResult(id, "a.png", std::nullopt, c.result, 1, c.facts);
    EXPECT_EQ(row(id, "a.png", "ocrState, ocrText, ocrVersion, byteSize"), c.expected);
    const std::string now = formatTimestamp(clock.now());
    // Both times move in each case, also where the old text is kept, so the row shows that an
    // attempt was made.
    EXPECT_EQ(row(id, "a.png", "ocrAt, updatedAt"), now + "|" + now);
  }
}

TEST_F(AttachmentTextStoreTest, MissingFileOfARowWithoutTextClearsItsFacts) {
  addNote("N", {"a.png"});
  // No WHERE clause is needed, as the library holds a single attachment at this point.
  sql("UPDATE attachment SET ocrState = 'none', ocrVersion = 1, byteSize = 3, fileModifiedAt = ?",
      clock.now());
  // With no text to protect, the row turns to missing, and version, size and date become NULL so
  // that nothing describes a file that is gone.
  store.storeResult("N", "a.png", std::nullopt, OCRResult::missing(), 1, std::nullopt);
  EXPECT_EQ(row("N", "a.png", "ocrState, ocrVersion, byteSize, fileModifiedAt"),
            "missing|NULL|NULL|NULL");
}

TEST_F(AttachmentTextStoreTest, KeptTextNeedsTheStagedFileOfTheStoredSize) {
  addNote("N", {"a.png"});
  const std::string id =
      *db.read([](Connection& c) { return c.selectOne<std::string>("SELECT id FROM attachment"); });
  // The stored size is 4 while the staged file below has 5 bytes, so the text may not be taken
  // over for that file.
  sql("UPDATE attachment SET ocrState = 'done', ocrText = 'synced', ocrVersion = 1, byteSize = 4");
  const auto staged = dir.path() / "staged" / "a.png";
  writeBytes(staged, "12345");
  AttachmentFiles::Staged batch;
  batch.noteId = "N";
  batch.entries = {{"a.png", staged.string()}};
  const std::string before = row("N", "a.png", "ocrVersion, ocrAt, fileModifiedAt, updatedAt");

  for (const char* filename : {"a.png", "A.png"}) {
    SCOPED_TRACE(filename);
    try {
      // The call works on the caller's connection and reports a mismatch by throwing, so the
      // exception leaves through db.write. The row must then be unchanged, which is checked for
      // both spellings of the name.
      db.write([&](Connection& c) { store.keepTextAfterDownload(id, batch, filename, c); });
      ADD_FAILURE() << "kept";
    } catch (const SyncQueueError& error) {
      EXPECT_EQ(error.kind(), SyncQueueError::Kind::snapshotUnavailable);
    }
    EXPECT_EQ(row("N", "a.png", "ocrVersion, ocrAt, fileModifiedAt, updatedAt"), before);
  }

  // With four bytes the size agrees. State and text stay, the version becomes -1 and the file date
  // is filled in.
  writeBytes(staged, "1234");
  db.write([&](Connection& c) { store.keepTextAfterDownload(id, batch, "a.png", c); });
  EXPECT_EQ(row("N", "a.png", "ocrState, ocrText, ocrVersion"), "done|synced|-1");
  EXPECT_EQ(row("N", "a.png", "fileModifiedAt IS NOT NULL"), "1");
  // Kept text is current: not due again.
  EXPECT_TRUE(store.dueJobs("N").empty());
}

TEST(ClipText, CutsAtCharactersAndBacksOffToNearbyWhitespace) {
  auto word = [](std::size_t n, char c = 'x') { return std::string(n, c); };
  // 58 letters, a space as character 59, 41 letters; the text goes on with a letter.
  const std::string farSpace = word(58) + " " + word(41) + "y" + word(20);
  // 79 letters, a space as character 80, 20 letters, then a letter as character 101.
  const std::string nearSpace = word(79) + " " + word(20) + "y" + word(20);
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // With limit 100, the near space costs 21 characters (100 down to 79) and is used; the far one
  // would cost 42, so the hard cut stays. With limit 1000, backing off to 900 costs exactly the
  // allowed 100, but 899 would cost 101, so the result is 899 letters, the space and 100 more.
  // Leading spaces survive when the text already fits: 2 + 298 is 300. A letter with its combining
  // mark counts once, so limit 2 keeps two pairs.
  const std::vector<Case> cases = {
      {"within the limit, untouched", "  " + word(298), 300, "  " + word(298)},
      {"far whitespace keeps the hard cut", farSpace, 100, farSpace.substr(0, 100)},
      {"near whitespace cuts before it", nearSpace, 100, word(79)},
      {"whitespace after the cut keeps it", word(100) + " tail", 100, word(100)},
      {"characters, not bytes", "\u00e4\u00e4\u00e4 b", 3, "\u00e4\u00e4\u00e4"},
      {"combining marks stay with their letter", "e\u0301e\u0301e\u0301 x", 2, "e\u0301e\u0301"},
      // Limits of 320 and more back off by at most a tenth: 100 of 1000.
      {"a tenth of a large limit", word(900) + " " + word(200), 1000, word(900)},
      {"beyond a tenth", word(899) + " " + word(200), 1000, word(899) + " " + word(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipText(c.text, c.limit), c.expected);
  }
}

TEST(OCRFileFactsTest, ReadsWithoutFollowingLinksAndMatchesWithinTwoMilliseconds) {
  TempDir dir;
  writeBytes(dir.path() / "f", "abc");
  std::filesystem::create_symlink(dir.path() / "f", dir.path() / "link");
  const auto facts = OCRFileFacts::read(dir.path() / "f");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->size, 3);
  // The size of a symbolic link is the length of the path it holds, which is longer than the three
  // bytes of its target.
  EXPECT_NE(OCRFileFacts::read(dir.path() / "link")->size, 3);  // the link itself
  EXPECT_EQ(OCRFileFacts::read(dir.path() / "none"), std::nullopt);
  const OCRFileFacts a{3, Timestamp(std::chrono::seconds(100))};
  // The tolerance works in both directions and excludes its end: 1.999 ms later matches, 2 ms
  // earlier does not. The size has no tolerance.
  EXPECT_TRUE(a.matches({3, a.modifiedAt + 1999us}));
  EXPECT_FALSE(a.matches({3, a.modifiedAt - 2ms}));
  EXPECT_FALSE(a.matches({4, a.modifiedAt}));
}

}  // namespace
