#pragma once

#include <functional>
#include <utility>

#include "foundation/clock.h"
#include "foundation/main_executor.h"

namespace kivo {

// A delayed action that can be called off. Cancelling runs `onCancel` once; a second cancel does
// nothing. What `onCancel` captures lives as long as the action, so keep the action while it is
// due.
class ScheduledAction final {
 public:
  ScheduledAction() = default;
  explicit ScheduledAction(std::function<void()> onCancel) : onCancel(std::move(onCancel)) {}
  ScheduledAction(ScheduledAction&&) noexcept = default;
  ScheduledAction& operator=(ScheduledAction&&) noexcept = default;
  ScheduledAction(const ScheduledAction&) = delete;
  ScheduledAction& operator=(const ScheduledAction&) = delete;

  void cancel();

  std::function<void()> onCancel;
};

// Delayed actions on the main thread, and the time since the scheduler was made.
class DebounceScheduler {
 public:
  virtual ~DebounceScheduler() = default;
  // Time since creation on the continuous clock (it counts through suspend).
  virtual Clock::Duration now() const = 0;
  // Runs `action` once on the main thread after `delay`, unless cancelled first.
  virtual ScheduledAction schedule(Clock::Duration delay, std::function<void()> action) = 0;
};

// The scheduler of the running application: the clock's delayed tasks posted to the main
// executor. The returned action owns the clock's Timer, so dropping it cancels too.
class TaskDebounceScheduler final : public DebounceScheduler {
 public:
  TaskDebounceScheduler(Clock& clock, MainExecutor& main);
  Clock::Duration now() const override;
  ScheduledAction schedule(Clock::Duration delay, std::function<void()> action) override;

 private:
  Clock& clock_;
  MainExecutor& main_;
  Clock::Duration start_;
};

}  // namespace kivo
