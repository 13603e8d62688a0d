#include "automation/base/off_pool_executor.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace kivo {
namespace {

TEST(OffPoolExecutor, BlockingJobsRunSideBySide) {
  // Each job waits for the other: they finish only when neither waits for a thread.
  std::promise<void> firstStarted, secondStarted;
  auto firstStartedFuture = firstStarted.get_future().share();
  auto secondStartedFuture = secondStarted.get_future().share();
  std::promise<std::thread::id> firstDone, secondDone;
  auto firstThread = firstDone.get_future(), secondThread = secondDone.get_future();
  OffPoolExecutor::shared().run([&, secondStartedFuture] {
    firstStarted.set_value();
    secondStartedFuture.wait();
    firstDone.set_value(std::this_thread::get_id());
  });
  OffPoolExecutor::shared().run([&, firstStartedFuture] {
    secondStarted.set_value();
    firstStartedFuture.wait();
    secondDone.set_value(std::this_thread::get_id());
  });
  ASSERT_EQ(firstThread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(secondThread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto a = firstThread.get(), b = secondThread.get();
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::this_thread::get_id());
}

TEST(OffPoolExecutor, TimersRunOnOneThreadOfTheirOwnUnlessCancelled) {
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> ran;
  std::promise<void> last;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      ran.emplace_back(n, std::this_thread::get_id());
      if (n == 2) last.set_value();
    };
  };
  auto& executor = OffPoolExecutor::shared();
  Timer first = executor.schedule(std::chrono::nanoseconds(0), record(1));
  Timer cancelled = executor.schedule(std::chrono::milliseconds(40), record(99));
  cancelled.cancel();
  Timer second = executor.schedule(std::chrono::milliseconds(50), record(2));
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].first, 1);
  EXPECT_EQ(ran[1].first, 2);
  EXPECT_EQ(ran[0].second, ran[1].second);
  EXPECT_NE(ran[0].second, std::this_thread::get_id());
}

}  // namespace
}  // namespace kivo
