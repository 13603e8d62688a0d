/*
 * Delays background steps until interactive writes have been quiet long enough, the wait limit is
 * reached or a stop is asked for. Both beforeStep forms share one loop, which reads time and
 * sleeps through the Waits object, so a replacement clock controls it fully.
 */
#include "foundation/background_pacing.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kivo {

namespace {

class SteadyPacingWaits final : public BackgroundPacing::Waits {
 public:
  BackgroundPacing::Clock::time_point now() override { return BackgroundPacing::Clock::now(); }
  void sleepFor(BackgroundPacing::Clock::duration length, const std::stop_token& stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up does not end the sleep early; the length or
    // a stop request does.
    woken.wait_for(lock, stop, length, [] { return false; });
  }
};

}  // namespace

BackgroundPacing::BackgroundPacing(std::optional<Clock::duration> longestWait)
    : longestWait_(longestWait), writes_(&InteractiveWrites::process()) {
  static SteadyPacingWaits steady;
  waits_ = &steady;
}

BackgroundPacing::Clock::duration BackgroundPacing::beforeStep(const std::stop_token& stop) const {
  return waitUntilQuiet(stop, nullptr);
}

BackgroundPacing::Clock::duration BackgroundPacing::beforeStep(
    const std::atomic<bool>& stop) const {
  return waitUntilQuiet({}, &stop);
}

bool BackgroundPacing::holdFor(Clock::duration length, const std::atomic<bool>& stop) const {
  const Clock::time_point until = waits_->now() + length;
  // Sleeps in slices so the flag is seen: 120 ms becomes about 50, 50 and 20.
  for (Clock::time_point at = waits_->now(); at < until; at = waits_->now()) {
    if (stop.load()) return false;
    waits_->sleepFor(std::min<Clock::duration>(until - at, flagLook), {});
  }
  return !stop.load();
}

BackgroundPacing::Clock::duration BackgroundPacing::waitUntilQuiet(
    const std::stop_token& token, const std::atomic<bool>* flag) const {
  const Clock::time_point start = waits_->now();
  for (;;) {
    const Clock::time_point now = waits_->now();
    const Clock::duration waited = now - start;
    if (token.stop_requested() || (flag && flag->load())) return waited;
    // Until the write is `quiet` old: a later one found then extends the wait.
    Clock::duration length = writes_->untilQuiet(now, quiet);
    if (length == Clock::duration::zero()) return waited;
    if (longestWait_) {
      if (waited >= *longestWait_) return waited;
      // Cuts the sleep to what the limit leaves: with a limit of 5 s, 4.2 s waited and 2 s asked
      // for, it sleeps 0.8 s.
      length = std::min(length, *longestWait_ - waited);
    }
    if (flag) length = std::min<Clock::duration>(length, flagLook);
    waits_->sleepFor(length, token);
  }
}

}  // namespace kivo
