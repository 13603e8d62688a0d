/*
 * Works out the wait before the next sync attempt from the failure count.
 */
#include "sync/sync_retry_schedule.h"

#include <algorithm>
#include <cmath>

namespace kivo {

double SyncRetrySchedule::nextDelay(std::optional<double> retryAfter, double jitter) {
  failures = std::min<std::int64_t>(failures + 1, maxFailures);
  const double factor = std::isfinite(jitter) ? std::clamp(jitter, 0.8, 1.2) : 1.0;
  const double floor =
      retryAfter && std::isfinite(*retryAfter) && *retryAfter > 0 ? *retryAfter : 0.0;
  // The cap comes before the jitter: the third failure gives 8 seconds, the ninth 512 cut to 300,
  // which jitter can stretch to 360.
  const double base = std::min(std::ldexp(1.0, static_cast<int>(failures)), maxBaseSeconds);
  const double delay = base * factor;
  return delay <= floor ? floor : delay;
}

}  // namespace kivo
