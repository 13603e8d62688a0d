#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "automation/net/host_resolver.h"
#include "automation/base/off_pool_executor.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "test_support/stub_network.h"

namespace kivo::test {

// Transfers finish on detached threads after their callers have their answer: the process
// waits for them before it ends, so that the leak check never sees a transfer mid-cleanup.
class OffPoolJobsEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { OffPoolExecutor::shared().waitForJobs(std::chrono::seconds(20)); }
};

inline ::testing::Environment* const kOffPoolJobsEnvironment =
    ::testing::AddGlobalTestEnvironment(new OffPoolJobsEnvironment);

// Lookups that hang until the test lets their name go; names starting with "quick" answer at
// once. Every answer is `answer`.
class HangingResolver final : public HostResolver {
 public:
  explicit HangingResolver(HostAddress answer = {93, 184, 216, 34}) : answer_(std::move(answer)) {}
  std::vector<HostAddress> addresses(const std::string& host) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    if (!host.starts_with("quick")) changed_.wait(lock, [&] { return released_.contains(host); });
    return {answer_};
  }
  void release(const std::string& host) {
    std::lock_guard lock(mutex_);
    released_.insert(host);
    changed_.notify_all();
  }
  // Waits until `count` lookups have begun; false after ten seconds without them.
  bool waitForEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= count; });
  }

 private:
  HostAddress answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> released_;
  int entered_ = 0;
};

// Time-outs on a manual clock: they fire on the test's thread when it advances the clock.
struct ManualTimers {
  ManualClock clock;
  ManualMainExecutor executor;

  TimerScheduler scheduler() {
    return [this](std::chrono::nanoseconds delay, std::function<void()> task) {
      return clock.schedule(delay, executor, std::move(task));
    };
  }
  std::function<std::uint64_t()> nanoseconds() {
    return [this] { return static_cast<std::uint64_t>(clock.continuousNow().count()); };
  }
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    executor.runUntilIdle();
  }
};

}  // namespace kivo::test
