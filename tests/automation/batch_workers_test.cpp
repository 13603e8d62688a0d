#include "automation/batch_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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

}  // namespace
}  // namespace kivo
