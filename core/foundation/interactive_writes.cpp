#include "foundation/interactive_writes.h"

namespace kivo {

InteractiveWrites& InteractiveWrites::process() noexcept {
  static InteractiveWrites writes;
  return writes;
}

void InteractiveWrites::record(Clock::time_point at) noexcept {
  last_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

std::optional<InteractiveWrites::Clock::time_point> InteractiveWrites::last() const noexcept {
  const Clock::rep last = last_.load(std::memory_order_relaxed);
  if (last == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(last));
}

InteractiveWrites::Clock::duration InteractiveWrites::untilQuiet(
    Clock::time_point now, Clock::duration quiet) const noexcept {
  const auto at = last();
  if (!at || now - *at >= quiet) return Clock::duration::zero();
  return quiet - (now - *at);
}

}  // namespace kivo
