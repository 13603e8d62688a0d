#include "environment/refresh_throttle.h"

#include <utility>

namespace kivo {

RefreshThrottle::RefreshThrottle(std::shared_ptr<DebounceScheduler> scheduler,
                                 Clock::Duration interval, std::function<void()> refresh)
    : scheduler_(std::move(scheduler)), interval_(interval), refresh_(std::move(refresh)) {}

RefreshThrottle::~RefreshThrottle() { pending_.cancel(); }

void RefreshThrottle::notify() {
  if (due_) return;
  const Clock::Duration now = scheduler_->now();
  if (!last_ || now - *last_ >= interval_) return run();
  due_ = true;
  pending_ = scheduler_->schedule(*last_ + interval_ - now,
                                  [this, alive = std::weak_ptr<int>(life_)] {
    if (!alive.lock()) return;
    due_ = false;
    run();
  });
}

void RefreshThrottle::cancel() {
  pending_.cancel();
  due_ = false;
}

void RefreshThrottle::run() {
  last_ = scheduler_->now();
  refresh_();
}

}  // namespace kivo
