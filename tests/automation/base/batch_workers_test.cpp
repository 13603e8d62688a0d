#include "automation/base/batch_workers.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace kivo
