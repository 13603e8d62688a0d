#include "store/search_purge.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/note_indexer.h"
#include "db/sqlite_heap_bound.h"
#include "store/note_rows.h"
#include "store/tag_position.h"
#include "store/tag_rewrite.h"
#include "test_support/scripted_pacing_waits.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

// The fixture's words hold no "z" or "q", so the old tag's stored terms and trigrams ("zq…",
// "zqo", "qol") share no prefix with a neighbour and appear whole in the index pages.
class SearchPurgeTest : public StoreTest {
 protected:
  void SetUp() override {
    insert("a", "Plan for the week\nbuy a xylophone\n#zqoldmark");
    insert("b", "Garden notes\nwater the roses\n#zqoldmark/sub");
    insert("c", "Other things\nnothing tagged here");
  }

  bool stored(const std::string& table, const std::string& bytes) {
    return indexHolds(table, bytes);
  }
  bool oldTagStored() {
    return stored("note_fts", "qoldmark") || stored("note_fts_trigram", "zqo");
  }

  std::vector<std::string> matching(const std::string& table, const std::string& query) {
    return textColumn(db_,
                      ("SELECT c.noteId FROM " + table +
                       " f JOIN note_search_content c ON c.rowid = f.rowid WHERE " + table +
                       " MATCH ? ORDER BY c.noteId")
                          .c_str(),
                      query);
  }

  void expectIntact() {
    for (const char* table : {"note_fts", "note_fts_trigram"}) {
      EXPECT_NO_THROW(
          exec((std::string("INSERT INTO ") + table + " (" + table + ") VALUES ('integrity-check')")
                   .c_str()))
          << table;
      EXPECT_EQ(scalar<std::int64_t>(
                    (std::string("SELECT v FROM ") + table + "_config WHERE k = 'secure-delete'")
                        .c_str()),
                1)
          << table;
    }
  }

  void edit(const std::string& id, const std::string& text) {
    db_.write([&](Connection& c) { NoteRows::writeText(c, id, text, revision(id), at(9), false); });
  }

  bool purge() {
    const std::atomic<bool> stop = false;
    return SearchPurge::run(db_, stop, std::chrono::milliseconds(0));
  }
};

TEST_F(SearchPurgeTest, RenameLeavesTheOldTagUntilThePurgeDropsIt) {
  ASSERT_TRUE(oldTagStored());
  const auto result = TagRewrites::renameTag(store_, "zqoldmark", "newmark", at(1), false);
  EXPECT_EQ(result.changedNoteIds, (std::vector<std::string>{"a", "b"}));

  // Searches already see only the new texts; the old entries wait in older segments.
  EXPECT_TRUE(matching("note_fts", "zqoldmark").empty());
  EXPECT_TRUE(matching("note_fts_trigram", "zqoldmark").empty());
  EXPECT_EQ(matching("note_fts", "newmark"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(oldTagStored());
  EXPECT_TRUE(SearchPurge::isOwed(db_));
  expectIntact();

  EXPECT_TRUE(purge());
  EXPECT_FALSE(SearchPurge::isOwed(db_));
  EXPECT_FALSE(oldTagStored());
  EXPECT_EQ(matching("note_fts", "newmark"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(matching("note_fts_trigram", "xylophone"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(matching("note_fts", "roses"), (std::vector<std::string>{"b"}));
  expectIntact();
  // Nothing owed: a step does nothing and says so.
  EXPECT_FALSE(SearchPurge::step(db_));
}

// Deleting a tag takes it out of every note's text: each note keeps every other word, so its
// search entries are rewritten as a rename's are, and the purge drops the old ones.
TEST_F(SearchPurgeTest, DeletingATagLeavesItsEntriesUntilThePurgeDropsThem) {
  const auto result = TagRewrites::deleteTag(store_, "zqoldmark", at(1), false);
  EXPECT_EQ(result.changedNoteIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(textColumn(db_, "SELECT id FROM note WHERE text LIKE '%zqoldmark%'").empty());

  EXPECT_TRUE(matching("note_fts", "zqoldmark").empty());
  EXPECT_TRUE(matching("note_fts_trigram", "zqoldmark").empty());
  EXPECT_EQ(matching("note_fts", "xylophone"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(oldTagStored());
  EXPECT_TRUE(SearchPurge::isOwed(db_));
  expectIntact();

  EXPECT_TRUE(purge());
  EXPECT_FALSE(oldTagStored());
  EXPECT_EQ(matching("note_fts_trigram", "xylophone"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(matching("note_fts", "roses"), (std::vector<std::string>{"b"}));
  expectIntact();
}

// Undoing a rename or a delete puts the old texts back as the rewrite wrote them: the entries
// it takes out (the new tag's, or none) wait for the purge too, and every old word is found.
TEST_F(SearchPurgeTest, UndoingATagRewriteLeavesWhatItRemovesUntilThePurgeDropsIt) {
  const auto newTagStored = [&] {
    return stored("note_fts", "qjunket") || stored("note_fts_trigram", "zqj");
  };
  const struct {
    const char* name;
    std::function<TagRewriteResult()> rewrite;
    bool removesNewTag;
  } cases[] = {
      {"rename",
       [&] { return TagRewrites::renameTag(store_, "zqoldmark", "zqjunket", at(1), false); }, true},
      {"delete", [&] { return TagRewrites::deleteTag(store_, "zqoldmark", at(1), false); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.rewrite();
    ASSERT_TRUE(purge());
    ASSERT_FALSE(oldTagStored());

    EXPECT_EQ(TagRewrites::undoTagRewrite(store_, result, at(2)),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(matching("note_fts", "zqoldmark"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(matching("note_fts_trigram", "zqoldmark"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(matching("note_fts", "zqjunket").empty());
    EXPECT_TRUE(SearchPurge::isOwed(db_));
    EXPECT_EQ(newTagStored(), c.removesNewTag);
    expectIntact();

    EXPECT_TRUE(purge());
    EXPECT_FALSE(newTagStored());
    EXPECT_TRUE(oldTagStored());
    EXPECT_EQ(matching("note_fts", "xylophone"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(matching("note_fts_trigram", "roses"), (std::vector<std::string>{"b"}));
    expectIntact();
  }
  EXPECT_EQ(text("b"), "Garden notes\nwater the roses\n#zqoldmark/sub");
}

TEST_F(SearchPurgeTest, EveryOtherWriteKeepsSecureDelete) {
  const struct {
    const char* name;
    std::function<void()> before;
    const char* word;  // a word of its own, whose stored term and first trigram are unique
    const char* term;
    const char* trigram;
  } cases[] = {
      {"after adding a tag",
       [&] {
         store_.addTag("extra", {"c"}, TagPosition::bottom, at(1), false);
         EXPECT_TRUE(SearchPurge::isOwed(db_));
       },
       "jumbuck", "umbuck", "jum"},
      {"after a rename", [&] { TagRewrites::renameTag(store_, "zqoldmark", "job", at(1), false); },
       "xenolith", "enolith", "xen"},
      {"after a rewrite that failed",
       [&] {
         EXPECT_THROW(db_.write([&](Connection& c) {
           SearchPurge::withoutSecureDelete(c, [&] {
             NoteRows::writeText(c, "b", "Garden notes\nwater the roses", revision("b"), at(1),
                                 false);
             throw std::runtime_error("cut");
           });
         }),
                      std::runtime_error);
       },
       "wyvern", "yvern", "wyv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    insert(c.word, std::string("Fresh ") + c.word);
    ASSERT_TRUE(stored("note_fts", c.term));
    ASSERT_TRUE(stored("note_fts_trigram", c.trigram));
    // An edit that removes a word takes it out of both indexes at once.
    edit(c.word, "Fresh");
    EXPECT_FALSE(stored("note_fts", c.term));
    EXPECT_FALSE(stored("note_fts_trigram", c.trigram));
    expectIntact();
  }
  EXPECT_EQ(text("b"), "Garden notes\nwater the roses\n#job/sub");
  EXPECT_EQ(text("c"), "Other things\nnothing tagged here\n#extra");
}

// Emptying a trash of many notes drops the notes' entries from both indexes unsecured and then
// empties or merges each whole: no removed word stays in them, whichever way they went.
TEST_F(SearchPurgeTest, NotesRemovedInBulkLeaveNoWordOfThemInTheIndexes) {
  const struct {
    const char* name;
    int trashed, kept;
  } cases[] = {
      {"a few notes, secured one by one", 10, 200},
      {"many notes, then one pass over each index", 150, 200},
      {"every note, then each index emptied", 150, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    std::vector<std::string> trashed;
    for (int i = 0; i < c.trashed; ++i) {
      trashed.push_back("gone-" + std::to_string(i));
      insert(trashed.back(), "Gone " + std::to_string(i) + "\nzqvanish" + std::to_string(i));
    }
    for (int i = 0; i < c.kept; ++i)
      insert("kept-" + std::to_string(i), "Kept " + std::to_string(i) + "\nwombat stays");
    store_.trash(trashed, at(1));
    ASSERT_TRUE(stored("note_fts", "qvanish"));
    ASSERT_TRUE(stored("note_fts_trigram", "zqv"));

    EXPECT_EQ(store_.emptyTrash(), static_cast<std::size_t>(c.trashed));
    EXPECT_FALSE(stored("note_fts", "qvanish"));
    EXPECT_FALSE(stored("note_fts_trigram", "zqv"));
    EXPECT_EQ(matching("note_fts", "wombat").size(), static_cast<std::size_t>(c.kept));
    EXPECT_EQ(matching("note_fts_trigram", "mbat").size(), static_cast<std::size_t>(c.kept));
    expectIntact();
  }
}

TEST_F(SearchPurgeTest, APurgeCutShortByACrashOrAQuitFinishesAtTheNextLaunch) {
  // A rename in a process killed before any purge step.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    AppDatabase db(paths_.databaseURL());
    NoteStore store(db, nullptr, paths_);
    TagRewrites::renameTag(store, "zqoldmark", "newmark", at(1), false);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(text("a"), "Plan for the week\nbuy a xylophone\n#newmark");

  // The next launch opens the library afresh; a quit stops the purge after a step.
  AppDatabase relaunched(paths_.databaseURL());
  ASSERT_TRUE(SearchPurge::isOwed(relaunched));
  EXPECT_TRUE(SearchPurge::step(relaunched, 1));
  const std::atomic<bool> quitting = true;
  EXPECT_FALSE(SearchPurge::run(relaunched, quitting, std::chrono::milliseconds(0)));
  EXPECT_TRUE(SearchPurge::isOwed(relaunched));

  AppDatabase again(paths_.databaseURL());
  const std::atomic<bool> stop = false;
  EXPECT_TRUE(SearchPurge::run(again, stop, std::chrono::milliseconds(0), 1));
  EXPECT_FALSE(SearchPurge::isOwed(again));
  EXPECT_FALSE(oldTagStored());
  EXPECT_EQ(matching("note_fts", "newmark"), (std::vector<std::string>{"a", "b"}));
  expectIntact();
}

// A library that bulk writes filled: each write of many notes in one transaction leaves a large
// segment in each index.
class SearchMergeTest : public SearchPurgeTest {
 protected:
  // Notes of pseudo-random words (no "z" or "q"), the same for the same number.
  static std::string bulkText(int number) {
    std::mt19937 random(static_cast<std::uint32_t>(number));
    std::string text = "Bulk note " + std::to_string(number) + "\n";
    for (int word = 0; word < 300; ++word) {
      const int length = 4 + static_cast<int>(random() % 6);
      for (int i = 0; i < length; ++i) text += static_cast<char>('a' + random() % 16);
      text += word % 12 == 11 ? '\n' : ' ';
    }
    return text;
  }
  // As a pull writes a batch: the search rows of all its notes in one statement.
  void bulkWrite(int first, int count) {
    db_.write([&](Connection& c) {
      NoteIndexer::SearchContentBatch batch(c);
      for (int n = first; n < first + count; ++n)
        NoteRows::insertNote(c, "bulk-" + std::to_string(n), bulkText(n), at(0), std::nullopt);
      batch.apply();
    });
  }
  // Three bulk writes left as three large segments, as those of a large library stay apart:
  // these small ones would be merged as they are written, so that merging is off meanwhile.
  void bulkWrites() {
    const auto automerge = [&](int pages) {
      for (const char* table : {"note_fts", "note_fts_trigram"})
        exec(
            (std::string("INSERT INTO ") + table + " (" + table + ", rank) VALUES ('automerge', ?)")
                .c_str(),
            pages);
    };
    automerge(0);
    for (int first = 0; first < 150; first += 50) bulkWrite(first, 50);
    automerge(4);
  }
  std::vector<std::int64_t> segments(const char* table) {
    return db_.read([&](Connection& c) { return SearchPurge::segmentPages(c, table); });
  }
  std::string owedState(const char* table) {
    return scalar<std::string>("SELECT value FROM setting WHERE key = ?",
                               std::string("search.purgeOwed.") + table)
        .value_or("");
  }
  // Starts a write on a thread of its own and returns once it waits for the writer.
  std::thread writeThatWaits(const std::string& id) {
    std::thread writer([this, id] { insert(id, "Written while the merge stepped"); });
    while (db_.pool()->waitingWrites() == 0) std::this_thread::yield();
    return writer;
  }
  // What searches find: a word of the first bulk note, one of the last, the fixture's own words.
  std::vector<std::vector<std::string>> found() {
    std::vector<std::vector<std::string>> results;
    for (const char* table : {"note_fts", "note_fts_trigram"}) {
      for (const std::string& query :
           {std::string("xylophone"), std::string("roses"), std::string("\"Bulk note 7\""),
            std::string("\"Bulk note 145\"")})
        results.push_back(matching(table, query));
    }
    return results;
  }
};

TEST_F(SearchMergeTest, ABulkWrittenLibraryEndsInOneSegmentPerIndexAndFindsWhatItFound) {
  bulkWrites();
  for (const char* table : {"note_fts", "note_fts_trigram"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(SearchPurge::isFragmented(segments(table)))
        << ::testing::PrintToString(segments(table));
  }
  const auto before = found();
  ASSERT_EQ(before[2], (std::vector<std::string>{"bulk-7"}));
  ASSERT_EQ(before[3], (std::vector<std::string>{"bulk-145"}));

  EXPECT_TRUE(purge());
  for (const char* table : {"note_fts", "note_fts_trigram"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(segments(table).size(), 1u);
    EXPECT_EQ(owedState(table), "");
  }
  EXPECT_EQ(found(), before);
  expectIntact();

  // A merged index is left alone, and so is one whose other segments are small beside it.
  insert("d", "One more note after the merge");
  EXPECT_FALSE(SearchPurge::oweMergeWhenFragmented(db_));
}

TEST_F(SearchMergeTest, LargeSegmentsCallForAMergeAndSmallOnesDoNot) {
  const struct {
    std::vector<std::int64_t> pages;
    bool fragmented;
  } cases[] = {
      {{}, false},
      {{5000}, false},
      {{5000, 400}, true},                   // two large ones
      {{5000, 63, 63, 63}, false},           // below one step's pages
      {{5000, 300, 20, 20, 20, 20}, false},  // 300 is under a sixteenth of the index
      {{64, 64}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SearchPurge::isFragmented(c.pages), c.fragmented)
        << ::testing::PrintToString(c.pages);
  }
}

TEST_F(SearchMergeTest, StepsWaitWhileAnInteractiveWriteWasJustMadeAndStopAtQuit) {
  using Clock = BackgroundPacing::Clock;
  using std::chrono::milliseconds;
  ScriptedPacingWaits waits;
  InteractiveWrites& writes = waits.writes;
  const Clock::time_point& now = waits.at;
  std::vector<std::string> statesWhileWaiting;
  Clock::time_point sleptFrom = now;
  const auto slept = [&] { return now - sleptFrom; };
  std::function<void()> onSleep;
  waits.onSleep = [&] {
    statesWhileWaiting.push_back(owedState("note_fts_trigram"));
    if (onSleep) onSleep();
  };
  // The merge's own pacing: no bound, stopped by its flag.
  const BackgroundPacing pacing(std::nullopt, writes, waits);
  const auto owe = [&] {
    db_.write([](Connection& c) { SearchPurge::withoutSecureDelete(c, [] {}); });
  };
  std::atomic<bool> stop = false;

  // A key synced just now, and another 100 ms later while the merge waits: its first step
  // comes a quiet time after the second, and no step runs before.
  owe();
  writes.record(now);
  onSleep = [&] {
    if (slept() == milliseconds(100)) writes.record(now);
  };
  EXPECT_TRUE(SearchPurge::run(db_, stop, milliseconds(0), 1, pacing));
  EXPECT_EQ(slept(), milliseconds(100) + BackgroundPacing::quiet);
  ASSERT_FALSE(statesWhileWaiting.empty());
  for (const auto& state : statesWhileWaiting) EXPECT_EQ(state, "start");
  EXPECT_FALSE(SearchPurge::isOwed(db_));

  // Without a recent write it does not wait; a quit during a wait ends the run before a step.
  statesWhileWaiting.clear();
  sleptFrom = now;
  owe();
  writes.record(now - BackgroundPacing::quiet);
  EXPECT_TRUE(SearchPurge::run(db_, stop, milliseconds(0), 1, pacing));
  EXPECT_EQ(slept(), milliseconds(0));

  owe();
  writes.record(now);
  onSleep = [&] { stop = true; };
  EXPECT_FALSE(SearchPurge::run(db_, stop, milliseconds(0), 1, pacing));
  EXPECT_EQ(statesWhileWaiting, (std::vector<std::string>{"start"}));
  EXPECT_EQ(owedState("note_fts"), "start");
  EXPECT_EQ(owedState("note_fts_trigram"), "start");
}

TEST_F(SearchMergeTest, AStepGivesTheWriterToAWriteArrivingMidStepAndKeepsNothingOfItself) {
  bulkWrites();
  ASSERT_TRUE(SearchPurge::oweMergeWhenFragmented(db_));
  const auto before = found();
  const std::atomic<bool> stop = false;
  std::thread editor;
  int looks = 0;
  // A step long enough to merge every segment at once; the window's commit arrives at its first
  // look and waits for the writer.
  const auto result = SearchPurge::step(db_, 100'000, stop, [&] {
    if (looks++ == 0) editor = writeThatWaits("edited");
  });
  if (editor.joinable()) editor.join();
  EXPECT_EQ(result, SearchPurge::StepResult::gaveWay);
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(text("edited"), "Written while the merge stepped");
  for (const char* table : {"note_fts", "note_fts_trigram"}) EXPECT_EQ(owedState(table), "start");
  expectIntact();

  // The writer is left as it was: a long statement of the next write goes on while another
  // write waits.
  std::thread next;
  const auto counted = db_.write([&](Connection& c) {
    next = writeThatWaits("next");
    return c.selectOne<std::int64_t>(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "SELECT count(*) FROM n");
  });
  next.join();
  EXPECT_EQ(counted, 100'000);

  // Nobody waiting, the merge is taken up again and finishes.
  EXPECT_TRUE(purge());
  for (const char* table : {"note_fts", "note_fts_trigram"}) {
    EXPECT_EQ(segments(table).size(), 1u) << table;
    EXPECT_EQ(owedState(table), "") << table;
  }
  EXPECT_EQ(found(), before);
  EXPECT_EQ(matching("note_fts", "stepped"), (std::vector<std::string>{"edited", "next"}));
  expectIntact();
}

TEST_F(SearchMergeTest, AfterGivingWayTheMergeWaitsLongerEachTimeAndFinishesOnceLeftAlone) {
  using Clock = BackgroundPacing::Clock;
  bulkWrites();
  const auto before = found();
  ScriptedPacingWaits waits;
  const Clock::time_point& now = waits.at;
  const BackgroundPacing pacing(std::nullopt, waits.writes, waits);
  // Each of the first three tries meets a write at its first look; the write is done before
  // the next try, as it would be in the back-off's seconds.
  std::vector<Clock::time_point> tries;
  std::vector<std::thread> writers;
  waits.onSleep = [&] {
    for (auto& writer : writers)
      if (writer.joinable()) writer.join();
  };
  const auto meetWrites = [&] {
    if (!tries.empty() && tries.back() == now) return;
    tries.push_back(now);
    if (tries.size() <= 3) writers.push_back(writeThatWaits("w" + std::to_string(tries.size())));
  };
  const std::atomic<bool> stop = false;
  EXPECT_TRUE(SearchPurge::run(db_, stop, std::chrono::milliseconds(0), 64, pacing, meetWrites));
  for (auto& writer : writers)
    if (writer.joinable()) writer.join();

  ASSERT_EQ(tries.size(), 4u);
  EXPECT_EQ(tries[1] - tries[0], SearchPurge::firstBackOff);
  EXPECT_EQ(tries[2] - tries[1], 2 * SearchPurge::firstBackOff);
  EXPECT_EQ(tries[3] - tries[2], 4 * SearchPurge::firstBackOff);
  EXPECT_EQ(SearchPurge::backOff(1'000), SearchPurge::longestBackOff);
  EXPECT_FALSE(SearchPurge::isOwed(db_));
  for (const char* table : {"note_fts", "note_fts_trigram"}) EXPECT_EQ(segments(table).size(), 1u);
  EXPECT_EQ(found(), before);
  EXPECT_EQ(matching("note_fts", "stepped"), (std::vector<std::string>{"w1", "w2", "w3"}));
  expectIntact();
}

// A backup reads the library in one long read transaction: while it lasts, the log can only grow,
// so the merge holds its steps until the read ends rather than lengthen it.
TEST_F(SearchMergeTest, StepsWaitWhileALongReadHoldsTheLogAndGoOnOnceItEnds) {
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(paths_.databaseURL().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM note", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Writes after the read's snapshot, more than the log may hold behind it.
  bulkWrites();
  const std::string large(64 << 10, 'w');
  for (int n = 0; n < 100; ++n)
    exec("INSERT INTO setting(key,value) VALUES(?,?)", "filler." + std::to_string(n), large);
  const auto before = found();
  // Pages of the log that no checkpoint can copy back while the read lasts.
  const auto heldPages = [&] {
    return db_.pool()->writeWithoutTransaction([](Connection& c) {
      auto s = c.prepare("PRAGMA wal_checkpoint(PASSIVE)");
      EXPECT_TRUE(s.step());
      return s.column<std::int64_t>(1) - s.column<std::int64_t>(2);
    });
  };
  const std::int64_t heldBefore = heldPages();
  ASSERT_GT(heldBefore, SearchPurge::kHeldLogPages);

  ScriptedPacingWaits waits;
  const BackgroundPacing pacing(std::nullopt, waits.writes, waits);
  std::vector<std::string> statesWhileHeld;
  std::vector<std::int64_t> pagesWhileHeld;
  waits.onSleep = [&] {
    if (!reader) return;
    statesWhileHeld.push_back(owedState("note_fts") + "/" + owedState("note_fts_trigram"));
    pagesWhileHeld.push_back(heldPages());
    if (statesWhileHeld.size() < 3) return;
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    reader = nullptr;
  };
  const std::atomic<bool> stop = false;
  const auto start = waits.at;
  EXPECT_TRUE(SearchPurge::run(db_, stop, std::chrono::milliseconds(0), 64, pacing));
  if (reader) sqlite3_close(reader);

  // Nothing merged and the log no longer while the read lasted; one look's wait, as it ended
  // during the first.
  EXPECT_EQ(statesWhileHeld, std::vector<std::string>(3, "start/start"));
  ASSERT_EQ(pagesWhileHeld.size(), 3u);
  EXPECT_EQ(pagesWhileHeld, std::vector<std::int64_t>(3, pagesWhileHeld.front()));
  EXPECT_EQ(waits.at - start, SearchPurge::heldLogLook);
  EXPECT_FALSE(SearchPurge::isOwed(db_));
  for (const char* table : {"note_fts", "note_fts_trigram"}) EXPECT_EQ(segments(table).size(), 1u);
  EXPECT_EQ(found(), before);
  expectIntact();
}

// A full merge passes each index's pages once: while it steps, SQLite's caches of the process are
// held under the bound of such work, and the limit there was before comes back once it ends.
TEST_F(SearchMergeTest, WhileAMergeStepsSQLitesCachesStayUnderTheBulkBound) {
  bulkWrites();
  sqlite3_soft_heap_limit64(256 << 20);
  std::vector<std::int64_t> limits;
  const std::atomic<bool> stop = false;
  EXPECT_TRUE(SearchPurge::run(db_, stop, std::chrono::milliseconds(0), 64,
                               BackgroundPacing(std::nullopt),
                               [&] { limits.push_back(SqliteHeapBound::currentLimit()); }));
  ASSERT_FALSE(limits.empty());
  for (const std::int64_t limit : limits) EXPECT_EQ(limit, SqliteHeapBound::kBulkWorkBytes);
  EXPECT_EQ(SqliteHeapBound::currentLimit(), 256 << 20);
  sqlite3_soft_heap_limit64(0);
}

TEST_F(SearchMergeTest, AQuitStopsTheMergeMidStepOrWhileItBacksOff) {
  bulkWrites();
  const auto before = found();
  std::atomic<bool> stop = false;
  std::thread writer;
  const struct {
    const char* name;
    std::function<void()> atFirstLook;
    std::function<void()> onSleep;
  } cases[] = {
      {"mid-step", [&] { stop = true; }, [] {}},
      {"while backing off", [&] { writer = writeThatWaits("waited"); }, [&] { stop = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop = false;
    ScriptedPacingWaits waits;
    waits.onSleep = c.onSleep;
    const BackgroundPacing pacing(std::nullopt, waits.writes, waits);
    int looks = 0;
    EXPECT_FALSE(SearchPurge::run(db_, stop, std::chrono::milliseconds(0), 100'000, pacing, [&] {
      if (looks++ == 0) c.atFirstLook();
    }));
    if (writer.joinable()) writer.join();
    EXPECT_EQ(looks, 1);
    for (const char* table : {"note_fts", "note_fts_trigram"}) EXPECT_EQ(owedState(table), "start");
    expectIntact();
  }
  stop = false;
  EXPECT_TRUE(purge());
  for (const char* table : {"note_fts", "note_fts_trigram"}) EXPECT_EQ(segments(table).size(), 1u);
  EXPECT_EQ(found(), before);
  expectIntact();
}

TEST_F(SearchMergeTest, WhileAMergeIsUnderWayACommitLeavesTheMergingToItsSteps) {
  const auto automerge = [&](const char* table) {
    return scalar<std::int64_t>(
        (std::string("SELECT v FROM ") + table + "_config WHERE k = 'automerge'").c_str());
  };
  bulkWrites();
  const auto before = found();
  ASSERT_TRUE(SearchPurge::oweMergeWhenFragmented(db_));
  ASSERT_TRUE(SearchPurge::step(db_, 1));
  std::vector<std::vector<std::int64_t>> underWay;
  for (const char* table : {"note_fts", "note_fts_trigram"}) underWay.push_back(segments(table));

  // A commit of many words, enough for the index to merge as many pages as it wrote, adds
  // segments of its own and leaves the others as they were.
  bulkWrite(1'000, 40);
  for (std::size_t i = 0; i < 2; ++i) {
    const char* table = i == 0 ? "note_fts" : "note_fts_trigram";
    const auto after = segments(table);
    std::size_t kept = 0;
    for (const std::int64_t pages : after)
      if (kept < underWay[i].size() && pages == underWay[i][kept]) ++kept;
    EXPECT_EQ(kept, underWay[i].size()) << table << ": " << ::testing::PrintToString(underWay[i])
                                        << " became " << ::testing::PrintToString(after);
  }

  // Once merged, commits merge as they did before; the segments written meanwhile are merged
  // next, as the application looks again once a merge ends.
  EXPECT_TRUE(purge());
  for (const char* table : {"note_fts", "note_fts_trigram"}) EXPECT_EQ(automerge(table), 4);
  EXPECT_TRUE(purge());
  for (const char* table : {"note_fts", "note_fts_trigram"}) EXPECT_EQ(segments(table).size(), 1u);
  EXPECT_EQ(found(), before);
  EXPECT_EQ(matching("note_fts", "\"Bulk note 1039\""), (std::vector<std::string>{"bulk-1039"}));
  expectIntact();
}

TEST_F(SearchMergeTest, AMergeKilledMidwayLosesNothing) {
  bulkWrites();
  const auto before = found();
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Steps of one page without end: the kill lands inside one of them or between two.
    AppDatabase db(paths_.databaseURL());
    SearchPurge::oweMergeWhenFragmented(db);
    for (int step = 0;; ++step) {
      SearchPurge::step(db, 1);
      if (step == 3) (void)!::write(started[1], "x", 1);
    }
  }
  ::close(started[1]);
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  ::close(started[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  AppDatabase relaunched(paths_.databaseURL());
  expectIntact();
  EXPECT_EQ(found(), before);
  const std::atomic<bool> stop = false;
  EXPECT_TRUE(SearchPurge::run(relaunched, stop, std::chrono::milliseconds(0)));
  for (const char* table : {"note_fts", "note_fts_trigram"}) EXPECT_EQ(segments(table).size(), 1u);
  EXPECT_EQ(found(), before);
  expectIntact();
}

}  // namespace
}  // namespace kivo::test
