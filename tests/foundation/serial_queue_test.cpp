/*
 * Checks that tasks posted to one SerialQueue from several threads never overlap, that sync hands
 * back results and errors, and that a cancelled TrackedTask reports it from wait. The first test's
 * plain vector and bool have no lock of their own: they are written only inside queued tasks, so
 * they rely on the very ordering being tested.
 */
#include "foundation/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/background_worker.h"
#include "foundation/error.h"

namespace kivo {
namespace {

TEST(SerialQueue, RunsTasksOneAtATimeInTheOrderTheyWerePosted) {
  std::vector<int> order;
  std::atomic<int> running = 0;
  bool overlapped = false;
  {
    // This scope ends the queue before the checks read order, so finding 200 entries also requires
    // the queue's end to let pending tasks finish.
    SerialQueue queue;
    std::vector<std::jthread> posters;
    // Each poster's tasks keep their order; nothing ever runs beside another task.
    for (int poster = 0; poster < 4; ++poster)
      posters.emplace_back([&, poster] {
        for (int i = 0; i < 50; ++i)
          queue.post([&, value = poster * 100 + i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(value);
            running.fetch_sub(1);
          });
      });
    // Destroying the jthreads joins them, so every post is made before the queue starts to end.
    posters.clear();
  }
  ASSERT_EQ(order.size(), 200u);
  EXPECT_FALSE(overlapped);
  for (int poster = 0; poster < 4; ++poster) {
    // Values encode poster * 100 + i with i below 50, so value / 100 gives back the poster; -1
    // lies below the first value, 0.
    int last = -1;
    for (int value : order)
      if (value / 100 == poster) {
        EXPECT_GT(value, last);
        last = value;
      }
  }
}

TEST(SerialQueue, SyncGivesTheResultOrTheErrorAndRunsAtOnceOnItsOwnThread) {
  SerialQueue queue;
  EXPECT_EQ(queue.sync([] { return 42; }), 42);
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  // A task that waits for the queue from inside it would otherwise never end.
  EXPECT_EQ(queue.sync([&] { return queue.sync([&] { return queue.isCurrent(); }); }), true);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(TrackedTask, ACancelledJobEndsWithCancelled) {
  ThreadWorker worker;
  TrackedTask task(worker, [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    throw Cancelled();
  });
  task.cancel();
  EXPECT_THROW(task.wait(), Cancelled);

  TrackedTask done(worker, [](std::stop_token) {});
  EXPECT_NO_THROW(done.wait());
}

}  // namespace
}  // namespace kivo
