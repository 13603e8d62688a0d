#include "backup/copy_pacing.h"

namespace kivo {

CopyPacing::Clock::duration CopyPacing::whileWorking(const std::stop_token& stop) {
  const Clock::time_point now = pacing_.now();
  if (!working_) working_ = now;
  if (now - *working_ < stretch) return Clock::duration::zero();
  const Clock::duration waited = beforeStep(stop);
  working_ = pacing_.now();
  return waited;
}

}  // namespace kivo
