#include "foundation/batch_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kivo {
namespace {

TEST(BatchWorkers, EveryItemRunsOnceWhateverTheBatchSize) {
  for (const std::size_t count : {0u, 1u, 15u, 16u, 17u, 64u, 1000u, 2003u}) {
    std::vector<std::atomic<int>> runs(count);
    BatchWorkers::forEach(count, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i << " of " << count;
  }
}

TEST(BatchWorkers, AFailingItemFailsTheBatchAfterEveryThreadHasStopped) {
  std::atomic<int> running{0};
  const auto work = [&](std::size_t i) {
    running.fetch_add(1);
    if (i == 700) {
      running.fetch_sub(1);
      throw std::runtime_error("item 700");
    }
    running.fetch_sub(1);
  };
  try {
    BatchWorkers::forEach(2000, work);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "item 700");
  }
  EXPECT_EQ(running.load(), 0);
}

// The helper threads are shared: batches started at once from several threads, and a batch
// started from inside another's item, each finish all of their own items before returning.
TEST(BatchWorkers, BatchesFromSeveralThreadsAndNestedBatchesEachFinishTheirOwnItems) {
  constexpr std::size_t kCallers = 4;
  constexpr std::size_t kItems = 2000;
  std::vector<std::vector<std::atomic<int>>> runs(kCallers);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(kItems);
  std::vector<int> unfinishedAtReturn(kCallers, -1);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        BatchWorkers::forEach(kItems, [&](std::size_t i) { runs[c][i].fetch_add(1); });
      }
      int unfinished = 0;
      for (const auto& r : runs[c]) unfinished += r.load() != 20;
      unfinishedAtReturn[c] = unfinished;
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (std::size_t c = 0; c < kCallers; ++c) EXPECT_EQ(unfinishedAtReturn[c], 0) << c;

  std::vector<std::atomic<int>> inner(64 * 64);
  BatchWorkers::forEach(64, [&](std::size_t outer) {
    BatchWorkers::forEach(64, [&](std::size_t i) { inner[outer * 64 + i].fetch_add(1); });
  });
  for (const auto& r : inner) EXPECT_EQ(r.load(), 1);
}

// Work that waits on the disk asks for a few threads: never more than that run its items at once,
// the caller counted, whatever the cores; below two chunks of items the caller does it all.
TEST(BatchWorkers, AThreadCountBoundsTheThreadsThatWorkOnABatch) {
  struct Case {
    std::size_t count;
    std::size_t mostThreads;
    int most;
  };
  for (const Case& c : {Case{1000, 4, 4}, Case{1000, 2, 2}, Case{1000, 1, 1}, Case{1000, 0, 1},
                        Case{31, 4, 1}, Case{3, 4, 1}}) {
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> onlyTheCaller{true};
    BatchWorkers::forEach(c.count, c.mostThreads, [&](std::size_t i) {
      const int now = running.fetch_add(1) + 1;
      int seen = mostRunning.load();
      while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
      }
      if (std::this_thread::get_id() != caller) onlyTheCaller = false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      runs[i].fetch_add(1);
      running.fetch_sub(1);
    });
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    EXPECT_LE(mostRunning.load(), c.most) << c.count << " items on " << c.mostThreads;
    if (c.most == 1) {
      EXPECT_TRUE(onlyTheCaller) << c.count << " items on " << c.mostThreads;
    }
  }
  // With a bound too, a failing item fails the batch.
  try {
    BatchWorkers::forEach(4000, 4, [](std::size_t i) {
      if (i == 100) throw std::runtime_error("item 100");
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "item 100");
  }
}

}  // namespace
}  // namespace kivo
