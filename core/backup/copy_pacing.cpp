#include "backup/copy_pacing.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kivo {

namespace {

class SteadyWaits final : public CopyPacing::Waits {
 public:
  CopyPacing::Clock::time_point now() override { return CopyPacing::Clock::now(); }
  void sleepFor(CopyPacing::Clock::duration length, const std::stop_token& stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, length, [] { return false; });
  }
};

}  // namespace

CopyPacing::CopyPacing() {
  static SteadyWaits steady;
  writes_ = &InteractiveWrites::process();
  waits_ = &steady;
}

CopyPacing::Clock::duration CopyPacing::beforeStep(const std::stop_token& stop) {
  const Clock::time_point start = waits_->now();
  for (;;) {
    const Clock::time_point now = waits_->now();
    const Clock::duration left = writes_->untilQuiet(now, quiet);
    if (stop.stop_requested() || left == Clock::duration::zero()) return now - start;
    const Clock::duration waited = now - start;
    if (waited >= longestPause) return waited;
    // Until the write is `quiet` old: a later one found then extends the wait.
    waits_->sleepFor(std::min<Clock::duration>(left, longestPause - waited), stop);
  }
}

CopyPacing::Clock::duration CopyPacing::whileWorking(const std::stop_token& stop) {
  const Clock::time_point now = waits_->now();
  if (!working_) working_ = now;
  if (now - *working_ < stretch) return Clock::duration::zero();
  const Clock::duration waited = beforeStep(stop);
  working_ = waits_->now();
  return waited;
}

}  // namespace kivo
