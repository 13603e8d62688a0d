#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/clock.h"

namespace kivo {

// Schedules `task` once `delay` has passed; the handle cancels it. Injected where tests drive
// time by hand (a ManualClock); OffPoolExecutor::schedule in production.
using TimerScheduler =
    std::function<Timer(std::chrono::nanoseconds delay, std::function<void()> task)>;

// Seconds as a delay: negative and NaN give 0, anything beyond a year is a year.
inline std::chrono::nanoseconds delayOfSeconds(double seconds) {
  constexpr double kYear = 365.0 * 24 * 3600;
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, kYear) * 1e9));
}

// Blocking automation work (host lookups, downloads) runs here, never on a caller's thread
// pool: every job gets a thread of its own, so jobs never wait for one another. Time-outs of
// lookups and downloads share one timer thread on the steady clock.
class OffPoolExecutor {
 public:
  // The process-wide instance; it lives until the process ends.
  static OffPoolExecutor& shared();

  // Runs `job` on a new thread. The job must catch what it throws.
  void run(std::function<void()> job);
  // Waits at most `limit` until every job run so far has returned; true when none is left.
  // A program about to end calls it so that no job is cut off half-way through its cleanup.
  bool waitForJobs(std::chrono::milliseconds limit);
  // Runs `task` on the timer thread once `delay` has passed on the steady clock, unless the
  // handle was cancelled first. Tasks must be short: they share the one thread.
  Timer schedule(std::chrono::nanoseconds delay, std::function<void()> task);
  // `schedule` of the shared instance, as a TimerScheduler.
  static TimerScheduler sharedScheduler();

  OffPoolExecutor(const OffPoolExecutor&) = delete;
  OffPoolExecutor& operator=(const OffPoolExecutor&) = delete;

 private:
  OffPoolExecutor() = default;
  void runTimers();

  struct Entry {
    std::function<void()> task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> due_;
  std::once_flag timerStarted_;
  std::mutex jobsMutex_;
  std::condition_variable jobsDone_;
  std::size_t runningJobs_ = 0;
};

}  // namespace kivo
