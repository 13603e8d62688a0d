#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "foundation/background_pacing.h"

namespace kivo {

// Paces a long copy behind the interactive writes, at most `longestPause` a step: a person
// typing without pause slows the copy but never holds it up for good.
class CopyPacing {
 public:
  using Clock = BackgroundPacing::Clock;
  using Waits = BackgroundPacing::Waits;
  static constexpr std::chrono::milliseconds longestPause{250};
  // How long work that cannot be cut into steps (one statement) runs between two waits.
  static constexpr std::chrono::milliseconds stretch{20};

  // The process's interactive writes on the steady clock.
  CopyPacing() : pacing_(longestPause) {}
  CopyPacing(const InteractiveWrites& writes, Waits& waits)
      : pacing_(longestPause, writes, waits) {}

  // Waits before the next step; returns how long it waited.
  Clock::duration beforeStep(const std::stop_token& stop) { return pacing_.beforeStep(stop); }

  // Called often from within one long piece of work: once it ran `stretch` since the last
  // wait, waits as before a step. Returns how long it waited.
  Clock::duration whileWorking(const std::stop_token& stop);

 private:
  BackgroundPacing pacing_;
  std::optional<Clock::time_point> working_;
};

}  // namespace kivo
