#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>

#include "foundation/interactive_writes.h"

namespace kivo {

// Holds long background work behind the interactive writes: before each step it waits while
// one was made within `quiet`, so that a typed key's sync never waits on the disk behind the
// work's writes. A wait may be bounded, so that a person typing without pause slows the work
// but never holds it up for good.
class BackgroundPacing {
 public:
  using Clock = InteractiveWrites::Clock;
  // Longer than a typist's pause between two bursts: work going at full speed in such a pause
  // left the disk busy for the first key after it.
  static constexpr std::chrono::milliseconds quiet{2000};
  // A stop flag cannot end a sleep: it is looked at least this often.
  static constexpr std::chrono::milliseconds flagLook{50};

  // The time the pacing reads and how it sleeps; a stop request ends a sleep at once.
  class Waits {
   public:
    virtual ~Waits() = default;
    virtual Clock::time_point now() = 0;
    virtual void sleepFor(Clock::duration length, const std::stop_token& stop) = 0;
  };

  // `longestWait`: how long one wait lasts at most while the writes go on; none waits until
  // they are quiet. On the process's interactive writes and the steady clock.
  explicit BackgroundPacing(std::optional<Clock::duration> longestWait);
  BackgroundPacing(std::optional<Clock::duration> longestWait, const InteractiveWrites& writes,
                   Waits& waits)
      : longestWait_(longestWait), writes_(&writes), waits_(&waits) {}

  // Waits before the next step, and not past a stop; returns how long it waited.
  Clock::duration beforeStep(const std::stop_token& stop) const;
  Clock::duration beforeStep(const std::atomic<bool>& stop) const;
  // Waits `length` whatever the writes do; false when `stop` was set meanwhile.
  bool holdFor(Clock::duration length, const std::atomic<bool>& stop) const;

  Clock::time_point now() const { return waits_->now(); }

 private:
  Clock::duration waitUntilQuiet(const std::stop_token& token, const std::atomic<bool>* flag) const;

  std::optional<Clock::duration> longestWait_;
  const InteractiveWrites* writes_;
  Waits* waits_;
};

}  // namespace kivo
