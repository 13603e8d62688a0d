#include "automation/base/off_pool_executor.h"

#include <vector>

#include "foundation/crypto_library.h"

namespace kivo {

OffPoolExecutor& OffPoolExecutor::shared() {
  // Never destroyed: detached jobs and the timer thread may still use it while the process ends.
  static OffPoolExecutor* const instance = new OffPoolExecutor();
  return *instance;
}

void OffPoolExecutor::run(std::function<void()> job) {
  {
    std::lock_guard lock(jobsMutex_);
    ++runningJobs_;
  }
  try {
    std::thread([this, job = std::move(job)]() mutable {
      job();
      job = nullptr;  // what it holds goes before the job counts as done
      // So does the thread's OpenSSL state (its random generators, its error queue), which
      // OpenSSL would otherwise free only as the thread exits, when a process that waited for
      // the job may already be ending. A process that never loaded OpenSSL has none.
      if (const CryptoLibrary* crypto = CryptoLibrary::ifLoaded()) crypto->OPENSSL_thread_stop();
      std::lock_guard lock(jobsMutex_);
      if (--runningJobs_ == 0) jobsDone_.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(jobsMutex_);
    --runningJobs_;
    throw;
  }
}

bool OffPoolExecutor::waitForJobs(std::chrono::milliseconds limit) {
  std::unique_lock lock(jobsMutex_);
  return jobsDone_.wait_for(lock, limit, [this] { return runningJobs_ == 0; });
}

Timer OffPoolExecutor::schedule(std::chrono::nanoseconds delay, std::function<void()> task) {
  std::call_once(timerStarted_, [this] { std::thread([this] { runTimers(); }).detach(); });
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const auto due = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  {
    std::lock_guard lock(mutex_);
    due_.emplace(due, Entry{std::move(task), cancelled});
  }
  wake_.notify_all();
  return Timer(cancelled);
}

TimerScheduler OffPoolExecutor::sharedScheduler() {
  return [](std::chrono::nanoseconds delay, std::function<void()> task) {
    return shared().schedule(delay, std::move(task));
  };
}

void OffPoolExecutor::runTimers() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Cancelled entries are dropped as they come due, never kept beyond that.
    const auto now = std::chrono::steady_clock::now();
    std::vector<Entry> fired;
    while (!due_.empty() && due_.begin()->first <= now) {
      fired.push_back(std::move(due_.begin()->second));
      due_.erase(due_.begin());
    }
    if (!fired.empty()) {
      lock.unlock();
      for (auto& entry : fired)
        if (!entry.cancelled->load()) entry.task();
      lock.lock();
      continue;
    }
    if (due_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, due_.begin()->first);
    }
  }
}

}  // namespace kivo
