/*
 * Puts delayed actions on the main executor through the clock, and hands back an action whose
 * cancel reaches the clock's timer.
 */
#include "environment/debounce_scheduler.h"

#include <memory>
#include <utility>

namespace kivo {

void ScheduledAction::cancel() {
  if (!onCancel) return;
  auto action = std::move(onCancel);
  // Cleared before the call, so a cancel made from inside the action finds nothing left to run.
  onCancel = nullptr;
  action();
}

TaskDebounceScheduler::TaskDebounceScheduler(Clock& clock, MainExecutor& main)
    : clock_(clock), main_(main), start_(clock.continuousNow()) {}

Clock::Duration TaskDebounceScheduler::now() const { return clock_.continuousNow() - start_; }

ScheduledAction TaskDebounceScheduler::schedule(Clock::Duration delay,
                                                std::function<void()> action) {
  auto timer = std::make_shared<Timer>(clock_.schedule(delay, main_, std::move(action)));
  return ScheduledAction([timer = std::move(timer)] { timer->cancel(); });
}

}  // namespace kivo
