#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "environment/debounce_scheduler.h"

namespace kivo {

// Answers a burst of change notices with few reads: the first notice after a quiet spell of
// `interval` refreshes at once, the ones within the interval by one refresh at its end.
class RefreshThrottle final {
 public:
  RefreshThrottle(std::shared_ptr<DebounceScheduler> scheduler, Clock::Duration interval,
                  std::function<void()> refresh);
  ~RefreshThrottle();
  RefreshThrottle(const RefreshThrottle&) = delete;
  RefreshThrottle& operator=(const RefreshThrottle&) = delete;

  void notify();
  // Drops a refresh that is due; a later notice refreshes again.
  void cancel();

 private:
  void run();

  std::shared_ptr<DebounceScheduler> scheduler_;
  Clock::Duration interval_;
  std::function<void()> refresh_;
  ScheduledAction pending_;
  bool due_ = false;
  std::optional<Clock::Duration> last_;
  std::shared_ptr<int> life_ = std::make_shared<int>();
};

}  // namespace kivo
