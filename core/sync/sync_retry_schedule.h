#pragma once

#include <cstdint>
#include <optional>

namespace kivo {

// Back-off after failed sync runs, shared by both sync paths: whole powers of two, capped,
// spread by the caller's jitter and never shorter than what the server asked for. The owner
// sets `failures` back to 0 after a run that succeeded.
struct SyncRetrySchedule {
  static constexpr std::int64_t maxFailures = 9;
  static constexpr double maxBaseSeconds = 300;

  std::int64_t failures = 0;

  // Counts one more failure (up to 9) and gives the seconds to wait. `retryAfter` is the
  // server's Retry-After; `jitter` is clamped to 0.8...1.2, and one that is not finite counts
  // as 1. Always at least 1.6 seconds.
  double nextDelay(std::optional<double> retryAfter, double jitter);

  bool operator==(const SyncRetrySchedule&) const = default;
};

}  // namespace kivo
