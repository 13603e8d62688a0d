#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "foundation/interactive_writes.h"

namespace kivo {

// Paces a long copy behind the interactive writes: before each step it waits while one was
// synced within `quiet`, at most `longestPause` a step, so that a person typing without pause
// slows the copy but never holds it up for good.
class CopyPacing {
 public:
  using Clock = InteractiveWrites::Clock;
  // Longer than a typist's pause between two bursts: a copy going at full speed in such a pause
  // left the disk busy for the first key after it.
  static constexpr std::chrono::milliseconds quiet{2000};
  static constexpr std::chrono::milliseconds longestPause{250};
  // How long work that cannot be cut into steps (one statement) runs between two waits.
  static constexpr std::chrono::milliseconds stretch{20};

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

  // Called often from within one long piece of work: once it ran `stretch` since the last
  // wait, waits as before a step. Returns how long it waited.
  Clock::duration whileWorking(const std::stop_token& stop);

 private:
  const InteractiveWrites* writes_;
  Waits* waits_;
  std::optional<Clock::time_point> working_;
};

}  // namespace kivo
