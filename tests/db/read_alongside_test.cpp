#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/app_database.h"
#include "test_support/db_test_support.h"
#include "test_support/note_rows.h"
#include "test_support/temp_dir.h"
#include "test_support/waiting_executor.h"

using namespace kivo;
using test::WaitingExecutor;

namespace {

using test::addNote;

std::int64_t noteCount(Connection& c) {
  return *c.selectOne<std::int64_t>("SELECT count(*) FROM note");
}

class ReadAlongsideTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  AppDatabase db{dir.path() / "Morvelin.sqlite"};
};

// A note committed after the read began is seen by none of the other readers, which run at
// once on threads of their own, while a read started afterwards sees it.
TEST_F(ReadAlongsideTest, OtherReadersSeeTheSnapshotOfTheRead) {
  db.write([](Connection& c) { addNote(c, "a"); });
  std::vector<std::int64_t> seen(4, -1);
  std::vector<std::thread::id> threads(4);
  const bool ran = db.read([&](Connection& c) {
    EXPECT_EQ(noteCount(c), 1);
    db.write([](Connection& w) { addNote(w, "b"); });
    std::vector<DatabasePool::ReadBody> bodies;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      bodies.push_back([&, i](Connection& r) {
        seen[i] = noteCount(r);
        threads[i] = std::this_thread::get_id();
        EXPECT_EQ(&r == &c, i == 0);
      });
    }
    return DatabasePool::readAlongside(c, bodies);
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  for (std::size_t i = 1; i < threads.size(); ++i) EXPECT_NE(threads[i], threads[0]);
  EXPECT_EQ(test::scalar<std::int64_t>(db, "SELECT count(*) FROM note"), 2);
}

// Without readers to spare, outside a read of a file, or for another connection than the read's,
// nothing runs and the caller is told to do the work itself.
TEST_F(ReadAlongsideTest, RunsNothingWhenItCannotShareTheSnapshot) {
  std::atomic<int> runs = 0;
  const std::vector<DatabasePool::ReadBody> three(3, [&](Connection&) { ++runs; });
  const std::vector<DatabasePool::ReadBody> two(2, [&](Connection&) { ++runs; });

  auto pool = DatabasePool::openFile(dir.path() / "small.sqlite", true,
                                     DatabaseConfiguration{.maximumReaderCount = 2});
  pool->write([](Connection& c) { c.executeScript("CREATE TABLE t (x)"); });
  EXPECT_FALSE(pool->read([&](Connection& c) { return DatabasePool::readAlongside(c, three); }));
  EXPECT_TRUE(pool->read([&](Connection& c) { return DatabasePool::readAlongside(c, two); }));
  EXPECT_EQ(runs, 2);
  runs = 0;

  // Every other reader busy in a read of its own: none to spare.
  db.read([&](Connection&) {
    db.read([&](Connection&) {
      db.read([&](Connection&) {
        db.read([&](Connection& c) { EXPECT_FALSE(DatabasePool::readAlongside(c, two)); });
      });
    });
  });
  EXPECT_FALSE(db.write([&](Connection& c) { return DatabasePool::readAlongside(c, two); }));
  EXPECT_FALSE(db.read([&](Connection&) {
    Connection other((dir.path() / "Morvelin.sqlite").string(), Connection::OpenMode::readWrite);
    return DatabasePool::readAlongside(other, two);
  }));
  auto memory = AppDatabase::inMemory();
  EXPECT_FALSE(memory.read([&](Connection& c) { return DatabasePool::readAlongside(c, two); }));
  EXPECT_EQ(runs, 0);
}

// A checkpoint that truncates the log waits for the read to end while holding the lock a shared
// snapshot needs: the other readers give up at once and the caller reads alone, so neither waits
// out its busy timeout and the checkpoint completes.
TEST_F(ReadAlongsideTest, ATruncatingCheckpointWaitingForTheReadIsNotStalled) {
  const auto path = dir.path() / "checkpointed.sqlite";
  auto pool = DatabasePool::openFile(path, true,
                                     DatabaseConfiguration{.busyTimeout = std::chrono::minutes(5)});
  pool->write([](Connection& c) { c.executeScript("CREATE TABLE t (x); INSERT INTO t VALUES (1)"); });

  std::atomic<int> runs = 0;
  const std::vector<DatabasePool::ReadBody> two(2, [&](Connection& r) {
    r.selectOne<std::int64_t>("SELECT count(*) FROM t");
    ++runs;
  });
  std::atomic<bool> checkpointWaits = false;
  std::int64_t checkpointBusy = -1;
  std::thread checkpointer;
  const bool shared = pool->read([&](Connection& c) {
    c.selectOne<std::int64_t>("SELECT count(*) FROM t");
    checkpointer = std::thread([&] {
      Connection own(path.string(), Connection::OpenMode::readWrite);
      struct Waiting {
        std::atomic<bool>& waits;
        std::chrono::steady_clock::time_point giveUp;
      } waiting{checkpointWaits, std::chrono::steady_clock::now() + std::chrono::seconds(30)};
      sqlite3_busy_handler(
          own.handle(),
          [](void* context, int) {
            auto& w = *static_cast<Waiting*>(context);
            w.waits = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return std::chrono::steady_clock::now() < w.giveUp ? 1 : 0;
          },
          &waiting);
      auto statement = own.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      checkpointBusy = statement.step() ? statement.column<std::int64_t>(0) : -1;
    });
    while (!checkpointWaits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool alongside = DatabasePool::readAlongside(c, two);
    if (!alongside) two[0](c);
    return alongside;
  });
  checkpointer.join();
  EXPECT_FALSE(shared);
  EXPECT_EQ(runs, 1) << "only the caller's own read";
  EXPECT_EQ(checkpointBusy, 0) << "the checkpoint gave up waiting";
  // The readers are back and share snapshots again.
  EXPECT_TRUE(pool->read([&](Connection& c) { return DatabasePool::readAlongside(c, two); }));
}

// The first exception of a body, in their order, reaches the caller once all have ended; every
// reader is back in the pool out of its transaction, so the same reads run again at once.
TEST_F(ReadAlongsideTest, AnExceptionOfABodyPropagatesAndEveryReaderComesBack) {
  db.write([](Connection& c) { addNote(c, "a"); });
  for (std::size_t failing : {0u, 2u}) {
    std::atomic<int> finished = 0;
    std::vector<DatabasePool::ReadBody> bodies;
    for (std::size_t i = 0; i < 4; ++i) {
      bodies.push_back([&, i](Connection& r) {
        noteCount(r);
        if (i == failing || i == 3) throw std::runtime_error("body " + std::to_string(i));
        ++finished;
      });
    }
    try {
      db.read([&](Connection& c) { DatabasePool::readAlongside(c, bodies); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "body " + std::to_string(failing));
    }
    EXPECT_EQ(finished, 2);
    const std::vector<DatabasePool::ReadBody> counting(4, [](Connection& r) { noteCount(r); });
    EXPECT_TRUE(db.read([&](Connection& c) { return DatabasePool::readAlongside(c, counting); }))
        << "after a failure of body " << failing;
  }
  // No reader was left in a transaction: each sees a later write.
  db.write([](Connection& c) { addNote(c, "b"); });
  std::vector<std::int64_t> seen(4, -1);
  std::vector<DatabasePool::ReadBody> bodies;
  for (std::size_t i = 0; i < seen.size(); ++i)
    bodies.push_back([&, i](Connection& r) { seen[i] = noteCount(r); });
  EXPECT_TRUE(db.read([&](Connection& c) { return DatabasePool::readAlongside(c, bodies); }));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 2, 2, 2}));
}

// What the other readers read counts as read by the observed fetch: a write to a table only they
// read makes it fetch again.
TEST_F(ReadAlongsideTest, AnObservationFetchesAgainForTablesOnlyTheOtherReadersRead) {
  WaitingExecutor main;
  std::vector<std::int64_t> values;
  DatabaseObservation<std::int64_t> observation([&](Connection& c) {
    std::int64_t notes = -1;
    const std::vector<DatabasePool::ReadBody> bodies = {
        [](Connection& own) { own.selectOne<std::int64_t>("SELECT count(*) FROM setting"); },
        [&](Connection& other) { notes = noteCount(other); }};
    if (!DatabasePool::readAlongside(c, bodies)) throw std::runtime_error("read alone");
    return notes;
  });
  auto token = db.observe(observation, main, [&](const std::int64_t& v) { values.push_back(v); });
  db.write([](Connection& c) { addNote(c, "a"); });
  ASSERT_TRUE(main.runAfter(1));
  EXPECT_EQ(values, (std::vector<std::int64_t>{0, 1}));
}

}  // namespace
