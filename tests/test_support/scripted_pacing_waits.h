#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "foundation/background_pacing.h"

namespace kivo::test {

// A clock that moves only when the pacing sleeps, with what happens while it sleeps: the
// person typing on until `typingUntil`, or the application quitting `stopsAfter` into the
// sleep (both through the stop token and the stop flag).
class ScriptedPacingWaits final : public BackgroundPacing::Waits {
 public:
  using Clock = BackgroundPacing::Clock;

  Clock::time_point now() override { return at; }
  void sleepFor(Clock::duration length, const std::stop_token&) override {
    ++sleeps;
    longestSleep = std::max(longestSleep, length);
    const Clock::time_point from = at;
    if (stopsAfter) {
      at += std::min(length, *stopsAfter);
      quit.request_stop();
      quitFlag = true;
    } else {
      at += length;
    }
    // The last key typed while it slept.
    if (typingUntil > from) writes.record(std::min(at, typingUntil));
    if (onSleep) onSleep();
  }
  void typeWithoutPause() { typingUntil = Clock::time_point::max(); }

  Clock::time_point at = Clock::time_point(std::chrono::hours(1));
  int sleeps = 0;
  Clock::duration longestSleep{};
  InteractiveWrites writes;
  Clock::time_point typingUntil = Clock::time_point::min();
  std::optional<Clock::duration> stopsAfter;
  std::stop_source quit;
  std::atomic<bool> quitFlag = false;
  // Runs after each sleep.
  std::function<void()> onSleep;
};

}  // namespace kivo::test
