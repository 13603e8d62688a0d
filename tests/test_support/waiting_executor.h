#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "foundation/main_executor.h"

namespace kivo::test {

// A manual main executor that lets a test wait for tasks posted from another thread
// (observation and notifier threads), then run them on the test's thread.
class WaitingExecutor final : public MainExecutor {
 public:
  ~WaitingExecutor() override { retire(); }
  void post(std::function<void()> task) override {
    inner_.post(std::move(task));
    std::lock_guard lock(mutex_);
    ++posted_;
    cv_.notify_all();
  }
  bool isCurrent() const override { return inner_.isCurrent(); }
  // Waits until `count` tasks in total have been posted, then runs what is queued.
  bool runAfter(int count) {
    const bool arrived = awaitPosted(count);
    inner_.runUntilIdle();
    return arrived;
  }
  // Waits until `count` tasks in total have been posted, running none of them.
  bool awaitPosted(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return posted_ >= count; });
  }
  int posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  ManualMainExecutor inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int posted_ = 0;
};

}  // namespace kivo::test
