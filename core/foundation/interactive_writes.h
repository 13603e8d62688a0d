#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace kivo {

// When the application last synced a write a person waits for (a typed key's journal line):
// long background writes read it to let such writes reach the disk first.
class InteractiveWrites {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's own; the edit journal records each of its syncs here.
  static InteractiveWrites& process() noexcept;

  void record(Clock::time_point at = Clock::now()) noexcept;
  std::optional<Clock::time_point> last() const noexcept;
  // How long until the last write is `quiet` old at `now`; zero when none was made within it.
  Clock::duration untilQuiet(Clock::time_point now, Clock::duration quiet) const noexcept;

 private:
  // The steady clock's epoch until the first write: no write is ever recorded at it.
  std::atomic<Clock::rep> last_ = 0;
};

}  // namespace kivo
