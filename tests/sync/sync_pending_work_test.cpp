#include "sync/sync_pending_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "db/database_error.h"
#include "foundation/main_executor.h"
#include "sync/sync_queue.h"
#include "test_support/note_rows.h"
#include "test_support/store_fixture.h"

namespace kivo {

void PrintTo(const SyncPendingWork& work, std::ostream* out) {
  *out << "{" << work.count << ", " << work.generation << "}";
}

namespace {

using test::addNote;

class SyncPendingWorkTest : public test::StoreTest {
 protected:
  SyncPendingWorkTest() { SyncQueue(db_).bindAccount("acct-pending"); }

  // Runs what the observation posted until `done` holds; later values come from the pool's
  // thread, so this waits for them instead of assuming they are there.
  bool deliverUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (main_.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  ManualMainExecutor main_;
};

TEST_F(SyncPendingWorkTest, FollowsEveryRecordedChangeOnTheMainThread) {
  std::vector<SyncPendingWork> seen;
  bool offMain = false;
  ObservationToken token = SyncPendingWork::observe(
      db_, main_, [](std::exception_ptr) { ADD_FAILURE() << "the read failed"; },
      [&](const SyncPendingWork& work) {
        offMain |= !main_.isCurrent();
        seen.push_back(work);
      });
  ASSERT_EQ(seen, (std::vector<SyncPendingWork>{{0, 0}})) << "the first value before returning";

  // Each step waits for its own value, so every value of the list is one commit's.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"a new note", [&] { db_.write([](Connection& c) { addNote(c, "n1"); }); }},
      {"the same note again", [&] { exec("UPDATE note SET text='first, again' WHERE id='n1'"); }},
      {"a second note", [&] { db_.write([](Connection& c) { addNote(c, "n2"); }); }},
      {"all sent", [&] { exec("DELETE FROM sync_dirty"); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    const std::size_t before = seen.size();
    step();
    ASSERT_TRUE(deliverUntil([&] { return seen.size() > before; }));
  }
  EXPECT_EQ(seen, (std::vector<SyncPendingWork>{{0, 0}, {1, 1}, {1, 2}, {2, 3}, {0, 0}}));
  EXPECT_FALSE(offMain);

  // A cancelled token hears nothing more. The observer started after it is asked after it, so
  // once that one has its value the cancelled one would have had its own.
  token.cancel();
  std::vector<SyncPendingWork> later;
  ObservationToken other = SyncPendingWork::observe(
      db_, main_, {}, [&](const SyncPendingWork& work) { later.push_back(work); });
  db_.write([](Connection& c) { addNote(c, "n3"); });
  ASSERT_TRUE(deliverUntil([&] { return later.size() == 2; }));
  main_.runUntilIdle();
  EXPECT_EQ(later.back(), (SyncPendingWork{1, 1}));
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(SyncPendingWorkTest, EachValueTellsWhenTheLatestChangeBegan) {
  using Clock = std::chrono::steady_clock;
  std::vector<SyncPendingWork> seen;
  ObservationToken token = SyncPendingWork::observe(
      db_, main_, {}, [&](const SyncPendingWork& work) { seen.push_back(work); });
  const auto heard = [&](std::size_t before) {
    return deliverUntil([&] { return seen.size() > before; });
  };

  // A change begins when its write is asked for, ahead of the writer's lock and the commit.
  const Clock::time_point asked = Clock::now();
  Clock::time_point inside;
  db_.write([&](Connection& c) {
    inside = Clock::now();
    addNote(c, "n1");
  });
  ASSERT_TRUE(heard(1));
  EXPECT_GE(seen.back().changeBegan, asked);
  EXPECT_LE(seen.back().changeBegan, inside);

  // A write that changes nothing is no change; another process's change is heard of now.
  db_.write([](Connection& c) { c.execute("UPDATE note SET text = text WHERE 0"); });
  EXPECT_EQ(db_.pool()->lastChangeBegan(), seen.back().changeBegan);
  const Clock::time_point reported = Clock::now();
  db_.pool()->refreshObservations();
  ASSERT_TRUE(heard(2));
  EXPECT_GE(seen.back().changeBegan, reported);
  EXPECT_EQ(seen.back(), seen[1]) << "the same figures, whenever they were heard of";
}

TEST_F(SyncPendingWorkTest, AFailedReadGoesToTheErrorHandler) {
  exec("DROP TABLE sync_dirty_total");
  int changes = 0;
  std::exception_ptr error;
  ObservationToken token = SyncPendingWork::observe(
      db_, main_, [&](std::exception_ptr e) { error = e; },
      [&](const SyncPendingWork&) { ++changes; });
  ASSERT_TRUE(error) << "reported before observe returned";
  EXPECT_THROW(std::rethrow_exception(error), DatabaseError);
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace kivo
