#include "foundation/interactive_writes.h"

namespace kivo {

InteractiveWrites& InteractiveWrites::process() noexcept {
  static InteractiveWrites writes;
  return writes;
}

void InteractiveWrites::record(Clock::time_point at) noexcept {
  last_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  recorded_.store(true, std::memory_order_release);
}

std::optional<InteractiveWrites::Clock::time_point> InteractiveWrites::last() const noexcept {
  if (!recorded_.load(std::memory_order_acquire)) return std::nullopt;
  return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
}

}  // namespace kivo
