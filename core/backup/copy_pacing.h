#pragma once

#include <chrono>
#include <stop_token>

#include "foundation/interactive_writes.h"

namespace kivo {

// Paces a long copy behind the interactive writes: before each step it waits while one was
// synced within `quiet`, at most `longestPause` a step, so that a person typing without pause
// slows the copy but never holds it up for good.
class CopyPacing {
 public:
  using Clock = InteractiveWrites::Clock;
  static constexpr std::chrono::milliseconds quiet{300};
  static constexpr std::chrono::milliseconds longestPause{250};

  // The time the pacing reads and how it waits; a stop request ends a wait at once.
  class Waits {
   public:
    virtual ~Waits() = default;
    virtual Clock::time_point now() = 0;
    virtual void sleepFor(Clock::duration length, const std::stop_token& stop) = 0;
  };

  // The process's interactive writes on the steady clock.
  CopyPacing();
  CopyPacing(const InteractiveWrites& writes, Waits& waits) : writes_(&writes), waits_(&waits) {}

  // Waits before the next step; returns how long it waited.
  Clock::duration beforeStep(const std::stop_token& stop);

 private:
  const InteractiveWrites* writes_;
  Waits* waits_;
};

}  // namespace kivo
