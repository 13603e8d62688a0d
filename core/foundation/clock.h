#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/main_executor.h"
#include "foundation/timestamp.h"

namespace kivo {

// A scheduled task; cancelling (or destroying the handle) stops it if it has not run yet.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      cancel();
      cancelled_ = std::move(other.cancelled_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel() noexcept {
    if (cancelled_) cancelled_->store(true);
    cancelled_.reset();
  }
  // Lets the task run even after this handle is gone.
  void detach() noexcept { cancelled_.reset(); }
  bool isActive() const noexcept { return cancelled_ && !cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Wall time and continuous time (keeps counting through suspend), and delayed tasks on the
// continuous clock. Tests use ManualClock.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
  // Time since an arbitrary fixed point that includes time spent suspended.
  virtual Duration continuousNow() const = 0;
  // Posts `task` to `executor` once `delay` has passed on the continuous clock.
  virtual Timer schedule(Duration delay, MainExecutor& executor, std::function<void()> task) = 0;
};

namespace detail {

// A task waiting on a clock, with what it is posted to when it falls due.
struct DueTask {
  DueTask(MainExecutor& executor, std::function<void()> task,
          std::shared_ptr<std::atomic<bool>> cancelled);
  // Posts the task unless it was cancelled or its executor is gone; it still checks at run time.
  void post() &&;

  MainExecutor* executor;
  std::shared_ptr<ExecutorPresence> presence;
  std::function<void()> task;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

}  // namespace detail

class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  Timestamp now() const override;
  Duration continuousNow() const override;
  Timer schedule(Duration delay, MainExecutor& executor, std::function<void()> task) override;

  // One shared instance for code without an injected clock.
  static SystemClock& shared();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Duration, detail::DueTask> due_;
  bool stopping_ = false;
  std::thread worker_;
};

// A clock that moves only when told; due tasks are posted to their executors as it advances.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp(std::chrono::seconds(1'700'000'000)));
  Timestamp now() const override;
  Duration continuousNow() const override;
  Timer schedule(Duration delay, MainExecutor& executor, std::function<void()> task) override;

  // Moves both clocks forward, posting each task that falls due in order of its due time.
  void advance(Duration by);
  // Moves only the wall clock (as a user changing the date would).
  void setWallTime(Timestamp t);
  std::size_t scheduledCount() const;

 private:
  mutable std::mutex mutex_;
  Timestamp wall_;
  Duration continuous_{0};
  std::multimap<Duration, detail::DueTask> due_;
};

}  // namespace kivo
