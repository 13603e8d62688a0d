#include "foundation/clock.h"

#include <time.h>

#include <vector>

namespace kivo {
detail::DueTask::DueTask(MainExecutor& executor, std::function<void()> task,
                         std::shared_ptr<std::atomic<bool>> cancelled)
    : executor(&executor),
      presence(executor.presence()),
      task(std::move(task)),
      cancelled(std::move(cancelled)) {}

void detail::DueTask::post() && {
  if (cancelled->load()) return;
  MainExecutor::postIfPresent(presence, *executor,
                              [task = std::move(task), cancelled = std::move(cancelled)] {
                                if (!cancelled->load()) task();
                              });
}

SystemClock::SystemClock() : worker_([this] { run(); }) {}

SystemClock::~SystemClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

Timestamp SystemClock::now() const { return std::chrono::system_clock::now(); }

Clock::Duration SystemClock::continuousNow() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Timer SystemClock::schedule(Duration delay, MainExecutor& executor, std::function<void()> task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    due_.emplace(continuousNow() + delay, detail::DueTask(executor, std::move(task), cancelled));
  }
  wake_.notify_all();
  return Timer(cancelled);
}

void SystemClock::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto now = continuousNow();
    while (!due_.empty() && due_.begin()->first <= now) {
      detail::DueTask entry = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      std::move(entry).post();
    }
    // The condition variable waits on the monotonic clock, which stops during suspend: wake at
    // least every second to look at the continuous clock again.
    Duration wait = std::chrono::seconds(1);
    if (!due_.empty()) wait = std::min(wait, due_.begin()->first - now);
    wake_.wait_for(lock, wait);
  }
}

ManualClock::ManualClock(Timestamp start) : wall_(start) {}

Timestamp ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::Duration ManualClock::continuousNow() const {
  std::lock_guard lock(mutex_);
  return continuous_;
}

Timer ManualClock::schedule(Duration delay, MainExecutor& executor, std::function<void()> task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  due_.emplace(continuous_ + delay, detail::DueTask(executor, std::move(task), cancelled));
  return Timer(cancelled);
}

void ManualClock::advance(Duration by) {
  std::vector<detail::DueTask> fired;
  {
    std::lock_guard lock(mutex_);
    continuous_ += by;
    wall_ += std::chrono::duration_cast<Timestamp::duration>(by);
    while (!due_.empty() && due_.begin()->first <= continuous_) {
      fired.push_back(std::move(due_.begin()->second));
      due_.erase(due_.begin());
    }
  }
  for (auto& entry : fired) std::move(entry).post();
}

void ManualClock::setWallTime(Timestamp t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::size_t ManualClock::scheduledCount() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [_, entry] : due_)
    if (!entry.cancelled->load()) ++n;
  return n;
}

}  // namespace kivo
