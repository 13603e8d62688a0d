#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/app_database.h"
#include "db/statement_stop.h"
#include "test_support/db_test_support.h"
#include "test_support/error_of.h"
#include "test_support/note_rows.h"
#include "test_support/temp_dir.h"
#include "test_support/waiting_executor.h"

using namespace kivo;
using test::addNote;
using test::exec;
using test::WaitingExecutor;

TEST(DatabasePool, AFailedWriteLeavesNothingAndNestedWritesAreRefused) {
  test::TempDir dir;
  AppDatabase db(dir.path() / "Morvelin.sqlite");
  EXPECT_THROW(db.write([](Connection& c) {
    addNote(c, "a");
    throw std::runtime_error("closure failed");
  }),
               std::runtime_error);
  const auto refused = test::errorOf<DatabaseError>([&] {
    db.write([](Connection& c) {
      addNote(c, "b");
      c.execute(
          "INSERT INTO note (id, createdAt, modifiedAt, location) VALUES ('c', 'x', 'x', 'bin')");
    });
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->extendedCode(), SQLITE_CONSTRAINT_CHECK);
  const auto nested = test::errorOf<DatabaseError>(
      [&] { db.write([&](Connection&) { db.write([](Connection&) {}); }); });
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->code(), SQLITE_MISUSE);
  EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT count(*) FROM note"), 0);

  // A read inside a write sees only what was committed before it.
  auto seen = db.write([&](Connection& c) {
    addNote(c, "d");
    return db.read(
        [](Connection& r) { return *r.selectOne<std::int64_t>("SELECT count(*) FROM note"); });
  });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT count(*) FROM note"), 1);
}

TEST(DatabasePool, OneStatementTextCanBeUsedWhileAlreadyInUse) {
  auto db = AppDatabase::inMemory();
  db.write([](Connection& c) {
    addNote(c, "a");
    addNote(c, "b");
  });
  auto pairs = db.read([](Connection& c) {
    std::vector<std::string> out;
    auto outer = c.prepare("SELECT id FROM note ORDER BY id");
    while (outer.step()) {
      auto inner = c.prepare("SELECT id FROM note ORDER BY id");
      while (inner.step()) out.push_back(outer.columnText(0) + inner.columnText(0));
    }
    return out;
  });
  EXPECT_EQ(pairs, (std::vector<std::string>{"aa", "ab", "ba", "bb"}));
}

TEST(DatabaseObservation, RefetchesAfterWritesToTablesItReadAndStopsWhenCancelled) {
  test::TempDir dir;
  AppDatabase db(dir.path() / "Morvelin.sqlite");
  WaitingExecutor main;
  std::atomic<int> fetches = 0;
  std::vector<std::int64_t> values;
  DatabaseObservation<std::int64_t> countNotes([&](Connection& c) {
    ++fetches;
    return *c.selectOne<std::int64_t>("SELECT count(*) FROM note");
  });
  countNotes.removeDuplicates();
  auto token = db.observe(countNotes, main, [&](const std::int64_t& v) { values.push_back(v); });
  EXPECT_EQ(values, (std::vector<std::int64_t>{0}));  // delivered before observe returned

  exec(db, "INSERT INTO setting VALUES ('k', '1')");  // a table the fetch did not read
  db.write([](Connection& c) { addNote(c, "a"); });
  ASSERT_TRUE(main.runAfter(1));
  EXPECT_EQ(values, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(fetches, 2);

  exec(db, "UPDATE note SET title = 'same count' WHERE id = 'a'");  // refetched, not delivered
  db.write([](Connection& c) { addNote(c, "b"); });
  ASSERT_TRUE(main.runAfter(2));
  EXPECT_EQ(values.back(), 2);

  token.cancel();
  token.cancel();
  db.write([](Connection& c) { addNote(c, "c"); });
  db.pool()->refreshObservations();
  main.runAfter(2);
  EXPECT_EQ(values.back(), 2);
}

// A change heard while the first read runs has the pool's thread read too, and its value is on
// its way before the first read ends: the first value still reaches the observer before observe
// returns, and the older one arriving later is not delivered after it.
TEST(DatabaseObservation, TheFirstValueArrivesAtOnceThoughARefetchReadTheSameMeanwhile) {
  test::TempDir dir;
  AppDatabase db(dir.path() / "Morvelin.sqlite");
  WaitingExecutor main;
  std::atomic<int> fetches = 0;
  DatabaseObservation<std::int64_t> countNotes([&](Connection& c) {
    const std::int64_t count = *c.selectOne<std::int64_t>("SELECT count(*) FROM note");
    if (++fetches == 1) {
      db.pool()->refreshObservations();
      EXPECT_TRUE(main.awaitPosted(1));
    }
    return count;
  });
  countNotes.removeDuplicates();
  std::vector<std::int64_t> values;
  auto token = db.observe(countNotes, main, [&](const std::int64_t& v) { values.push_back(v); });
  EXPECT_EQ(values, (std::vector<std::int64_t>{0}));
  main.runAfter(1);
  EXPECT_EQ(values, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(fetches, 2);
}

// What a read stamped with the count of changes heard before it can tell later: whether a
// change heard of since touched one of the tables it read.
TEST(DatabasePool, TellsWhetherAChangeHeardAfterACountTouchedTables) {
  test::TempDir dir;
  AppDatabase db(dir.path() / "Morvelin.sqlite");
  const DatabasePool& pool = *db.pool();
  const TableSet notes{"note"}, both{"note", "setting"};
  const std::uint64_t before = pool.changesHeard();
  EXPECT_FALSE(pool.heardChangesTo(both, before));

  exec(db, "INSERT INTO setting VALUES ('k', '1')");
  const std::uint64_t afterSetting = pool.changesHeard();
  EXPECT_EQ(afterSetting, before + 1);
  EXPECT_FALSE(pool.heardChangesTo(notes, before));
  EXPECT_TRUE(pool.heardChangesTo(both, before));
  EXPECT_FALSE(pool.heardChangesTo(both, afterSetting));

  db.write([](Connection& c) { addNote(c, "a"); });
  EXPECT_TRUE(pool.heardChangesTo(notes, afterSetting));
  const std::uint64_t afterNote = pool.changesHeard();
  EXPECT_FALSE(pool.heardChangesTo(both, afterNote));

  // Another process's change may have touched anything.
  db.pool()->refreshObservations();
  EXPECT_TRUE(pool.heardChangesTo(TableSet{"tag"}, afterNote));
  EXPECT_FALSE(pool.heardChangesTo(TableSet{"tag"}, pool.changesHeard()));
}

// A DELETE without WHERE on a table without triggers is one SQLite would otherwise empty in a
// single step, unseen by the update hook that tells observations what changed.
TEST(DatabaseObservation, EmptyingAWholeTableIsAChangeToo) {
  test::TempDir dir;
  AppDatabase db(dir.path() / "Morvelin.sqlite");
  exec(db, "INSERT INTO sync_dirty(entityType,localId) VALUES('note','a'),('note','b')");
  WaitingExecutor main;
  std::vector<std::int64_t> values;
  DatabaseObservation<std::int64_t> countDirty(
      [](Connection& c) { return *c.selectOne<std::int64_t>("SELECT count(*) FROM sync_dirty"); });
  auto token = db.observe(countDirty, main, [&](const std::int64_t& v) { values.push_back(v); });

  exec(db, "DELETE FROM sync_dirty");
  ASSERT_TRUE(main.runAfter(1));
  EXPECT_EQ(values, (std::vector<std::int64_t>{2, 0}));
}

// A scheduler times its quiet time from a small observation; the window's long reads of the
// same commit must not delay it.
TEST(DatabaseObservation, APromptObservationIsFetchedWhileAnotherFetchIsStillRunning) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    void release() {
      std::lock_guard lock(mutex);
      held = false;
      changed.notify_all();
    }
  } gate;
  WaitingExecutor main;
  test::TempDir dir;
  AppDatabase db(dir.path() / "Morvelin.sqlite");
  // Released before the pool joins its threads, whichever way the test ends.
  struct Releaser {
    Gate& gate;
    ~Releaser() { gate.release(); }
  } releaser{gate};
  const auto countNotes = [](Connection& c) {
    return *c.selectOne<std::int64_t>("SELECT count(*) FROM note");
  };
  DatabaseObservation<std::int64_t> slow([&](Connection& c) {
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return !gate.held; });
    return countNotes(c);
  });
  DatabaseObservation<std::int64_t> prompt(countNotes);
  prompt.promptly();
  std::vector<std::int64_t> slowValues, promptValues;
  auto slowToken = db.observe(slow, main, [&](const std::int64_t& v) { slowValues.push_back(v); });
  auto promptToken =
      db.observe(prompt, main, [&](const std::int64_t& v) { promptValues.push_back(v); });

  {
    std::lock_guard lock(gate.mutex);
    gate.held = true;
  }
  db.write([](Connection& c) { addNote(c, "a"); });
  ASSERT_TRUE(main.runAfter(1));
  EXPECT_EQ(promptValues, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(slowValues, (std::vector<std::int64_t>{0}));
  gate.release();
  ASSERT_TRUE(main.runAfter(2));
  EXPECT_EQ(slowValues, (std::vector<std::int64_t>{0, 1}));
}

TEST(DatabaseObservation, ErrorsOfAFetchGoToTheErrorHandler) {
  auto db = AppDatabase::inMemory();
  ManualMainExecutor main;
  std::string error;
  DatabaseObservation<std::int64_t> broken([](Connection& c) {
    return *c.selectOne<std::int64_t>("SELECT count(*) FROM no_such_table");
  });
  auto token = db.observe(
      broken, main, [](const std::int64_t&) { FAIL() << "delivered a value"; },
      [&](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const DatabaseError& d) {
          error = d.what();
        }
      });
  EXPECT_NE(error.find("no_such_table"), std::string::npos);
}

// An existing file is opened by a reader: a library already in write-ahead-log mode gets its
// writer with the first write, one in another mode is switched at once, as before.
TEST(DatabasePool, AnExistingFileReadsInWriteAheadLogModeAndItsWriterComesWithTheFirstWrite) {
  for (const char* mode : {"wal", "delete", "truncate"}) {
    SCOPED_TRACE(mode);
    test::TempDir dir;
    const auto file = dir.path() / "Morvelin.sqlite";
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
      const std::string setup =
          std::string("PRAGMA journal_mode = ") + mode + "; CREATE TABLE t (v INTEGER);";
      ASSERT_EQ(sqlite3_exec(raw, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
    }
    const auto journalOfFile = [&] {
      sqlite3* raw = nullptr;
      EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
      std::string journal;
      sqlite3_exec(
          raw, "PRAGMA journal_mode",
          [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0];
            return 0;
          },
          &journal, nullptr);
      sqlite3_close(raw);
      return journal;
    };
    auto pool = DatabasePool::openFile(file, false);
    EXPECT_EQ(journalOfFile(), "wal");
    EXPECT_EQ(
        pool->read([](Connection& c) { return *c.selectOne<std::string>("PRAGMA journal_mode"); }),
        "wal");
    // The writer keeps its larger page cache however it was opened.
    const auto cache = pool->write([](Connection& c) {
      c.execute("INSERT INTO t VALUES (1)");
      return *c.selectOne<std::int64_t>("PRAGMA cache_size");
    });
    EXPECT_EQ(cache, -DatabasePool::kWriterCacheKiB);
    EXPECT_EQ(
        pool->read([](Connection& c) { return *c.selectOne<std::int64_t>("SELECT v FROM t"); }), 1);
    EXPECT_EQ(journalOfFile(), "wal");
  }
}

// A file that is no database fails at open, not at the first read or write.
TEST(DatabasePool, AnExistingFileThatIsNoDatabaseIsRefusedAtOpen) {
  test::TempDir dir;
  const auto file = dir.path() / "Morvelin.sqlite";
  {
    std::ofstream out(file);
    out << std::string(4096, 'x');
  }
  const auto refused = test::errorOf<DatabaseError>([&] { DatabasePool::openFile(file, false); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), SQLITE_NOTADB);
}

// Every reader of a file has the readers' page cache: the one the pool opens with and those
// opened later beside it, by default or as configured. The writer keeps its own.
TEST(DatabasePool, ReadersOfAFileHaveTheReadersPageCache) {
  test::TempDir dir;
  const auto file = dir.path() / "Morvelin.sqlite";
  DatabasePool::openFile(file, true)->write([](Connection& c) {
    c.executeScript("CREATE TABLE t (v INTEGER)");
  });
  const auto cacheOf = [](Connection& c) {
    return *c.selectOne<std::int64_t>("PRAGMA cache_size");
  };
  for (const int kib : {DatabaseConfiguration{}.readerCacheKiB, 1234}) {
    SCOPED_TRACE(kib);
    for (const bool create : {false, true}) {
      SCOPED_TRACE(create ? "new file" : "existing file");
      auto pool = DatabasePool::openFile(create ? dir.path() / ("new-" + std::to_string(kib)) : file,
                                         create, DatabaseConfiguration{.readerCacheKiB = kib});
      // A write leaves the log a snapshot that the readers can share.
      EXPECT_EQ(pool->write([&](Connection& c) {
        c.executeScript("CREATE TABLE IF NOT EXISTS t (v INTEGER); INSERT INTO t VALUES (1)");
        return cacheOf(c);
      }),
                -DatabasePool::kWriterCacheKiB);
      std::vector<std::int64_t> caches(4, 0);
      ASSERT_TRUE(pool->read([&](Connection& c) {
        std::vector<DatabasePool::ReadBody> bodies;
        for (std::size_t i = 0; i < caches.size(); ++i)
          bodies.push_back([&, i](Connection& reader) { caches[i] = cacheOf(reader); });
        return DatabasePool::readAlongside(c, bodies);
      }));
      EXPECT_EQ(caches, std::vector<std::int64_t>(caches.size(), -kib));
    }
  }
}

// A statement stop ends a long read once its flag is set, and only while it lives: the reader
// goes back to the pool reading as before.
TEST(StatementStop, ALongReadEndsOnceTheFlagIsSetAndOnlyWhileTheStopLives) {
  const AppDatabase db = AppDatabase::inMemory();
  constexpr const char* kLong =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)\n"
      "SELECT COUNT(*) FROM n";
  std::atomic<bool> stop{false};
  db.read([&](Connection& c) {
    const StatementStop watch(c, stop);
    EXPECT_EQ(c.selectOne<std::int64_t>(kLong), 200000) << "a flag not set stops nothing";
    stop = true;
    const auto stopped = test::errorOf<DatabaseError>([&] { c.selectOne<std::int64_t>(kLong); });
    ASSERT_TRUE(stopped);
    EXPECT_NE(std::string(stopped->what()).find("interrupt"), std::string::npos) << stopped->what();
  });
  EXPECT_EQ(db.read([&](Connection& c) { return c.selectOne<std::int64_t>(kLong); }), 200000)
      << "the stop went with its read";
}

// Closing a library does not wait for a long fetch under way (a refresh after every table
// changed, a search): its statements are interrupted wherever they run, a read begun after
// that is refused, and the fetch ends as a stop, delivering neither a value nor an error.
TEST(DatabasePool, ClosingInterruptsTheReadsUnderWayAndRefusesNewOnes) {
  // Each of the fixture's notes paired with every pair of them: seconds of reading.
  constexpr const char* kLong = "SELECT count(*) FROM note a, note b, note c";
  for (const bool alongside : {false, true}) {
    SCOPED_TRACE(alongside ? "on a reader alongside too" : "on its own reader");
    test::TempDir dir;
    std::optional<AppDatabase> db(std::in_place, dir.path() / "Morvelin.sqlite");
    db->write([](Connection& c) {
      for (int i = 0; i < 500; ++i) addNote(c, "n" + std::to_string(i));
    });
    DatabasePool* const pool = db->pool().get();
    std::mutex mutex;
    std::condition_variable began;
    int running = 0;
    std::vector<int> endedWith;  // the result code each long statement ended with
    bool laterReadRefused = false;
    const auto longRead = [&](Connection& c) {
      {
        std::lock_guard lock(mutex);
        ++running;
      }
      began.notify_all();
      try {
        c.selectOne<std::int64_t>(kLong);
        std::lock_guard lock(mutex);
        endedWith.push_back(SQLITE_OK);
      } catch (const DatabaseError& e) {
        std::lock_guard lock(mutex);
        endedWith.push_back(e.code());
        throw;
      }
    };
    int fetches = 0;
    DatabaseObservation<std::int64_t> observation([&](Connection& c) -> std::int64_t {
      if (fetches++ == 0) return *c.selectOne<std::int64_t>("SELECT count(*) FROM note");
      try {
        if (!alongside || !DatabasePool::readAlongside(c, {longRead, longRead})) longRead(c);
      } catch (const DatabaseError&) {
        try {
          pool->read([](Connection&) {});
        } catch (const Cancelled&) {
          laterReadRefused = true;
        }
        throw;
      }
      return 0;
    });
    ManualMainExecutor main;
    std::vector<std::int64_t> values;
    int errors = 0;
    auto token = db->observe(
        observation, main, [&](const std::int64_t& v) { values.push_back(v); },
        [&](std::exception_ptr) { ++errors; });
    db->write([](Connection& c) { addNote(c, "last"); });
    const int readers = alongside ? 2 : 1;
    {
      std::unique_lock lock(mutex);
      began.wait(lock, [&] { return running == readers; });
    }
    db.reset();
    EXPECT_EQ(endedWith, std::vector<int>(readers, SQLITE_INTERRUPT));
    EXPECT_TRUE(laterReadRefused);
    main.runUntilIdle();
    EXPECT_EQ(values, std::vector<std::int64_t>{500}) << "no value after the first";
    EXPECT_EQ(errors, 0);
  }
}
