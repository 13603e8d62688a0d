#include "server/routes/rate_limits.h"

#include "server/routes/service_request.h"

namespace kivo {

namespace {

int secondsUntil(std::int64_t when, std::int64_t now) {
  return static_cast<int>((when - now + 999) / 1000);
}

}  // namespace

void RateLimits::admit(PgTransaction& tx, const RateRule& rule, const std::string& subject,
                       std::int64_t now) {
  // A window that has ended starts again with this attempt.
  PgResult r = tx.exec(
      "INSERT INTO rate_limit(scope, subject, window_start, hits) VALUES($1, $2, $3, 1) "
      "ON CONFLICT(scope, subject) DO UPDATE SET "
      "window_start = CASE WHEN rate_limit.window_start <= $3::bigint - $4::bigint THEN $3 "
      "ELSE rate_limit.window_start END, "
      "hits = CASE WHEN rate_limit.window_start <= $3::bigint - $4::bigint THEN 1 ELSE "
      "rate_limit.hits + 1 END "
      "RETURNING window_start, hits, blocked_until",
      {rule.scope, subject, now, rule.windowMs});
  const std::int64_t blockedUntil = r.integer(0, 2);
  if (blockedUntil > now) throw ServiceError(429, "rate_limited", secondsUntil(blockedUntil, now));
  if (rule.hits > 0 && r.integer(0, 1) > rule.hits)
    throw ServiceError(429, "rate_limited", secondsUntil(r.integer(0, 0) + rule.windowMs, now));
}

void RateLimits::failed(PgTransaction& tx, const RateRule& rule, const std::string& subject,
                        std::int64_t now) {
  if (rule.failures <= 0) return;
  tx.exec(
      "INSERT INTO rate_limit(scope, subject, window_start, hits, failures) "
      "VALUES($1, $2, $3, 0, 1) ON CONFLICT(scope, subject) DO UPDATE SET "
      "failures = rate_limit.failures + 1",
      {rule.scope, subject, now});
  // The failure that completes a run blocks, and the run starts again after the wait.
  tx.exec(
      "UPDATE rate_limit SET blocked_until = $3::bigint + $4::bigint, failures = 0 "
      "WHERE scope = $1 AND subject = $2 AND failures >= $5",
      {rule.scope, subject, now, rule.blockMs, rule.failures});
}

void RateLimits::succeeded(PgTransaction& tx, const RateRule& rule, const std::string& subject) {
  if (rule.failures <= 0) return;
  tx.exec("UPDATE rate_limit SET failures = 0 WHERE scope = $1 AND subject = $2 AND failures > 0",
          {rule.scope, subject});
}

void FailureBudget::admit(const std::string& address, std::int64_t now) {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(address);
  if (found == counts_.end() || found->second.windowStart + windowMs_ <= now) return;
  if (found->second.failures >= failures_)
    throw ServiceError(429, "rate_limited",
                       secondsUntil(found->second.windowStart + windowMs_, now));
}

void FailureBudget::failed(const std::string& address, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(address);
  if (found == counts_.end()) {
    if (counts_.size() >= maxAddresses_)
      std::erase_if(counts_, [&](const auto& entry) {
        return entry.second.windowStart + windowMs_ <= now;
      });
    if (counts_.size() >= maxAddresses_) return;
    found = counts_.emplace(address, Count{now, 0}).first;
  }
  Count& count = found->second;
  if (count.windowStart + windowMs_ <= now) count = Count{now, 0};
  ++count.failures;
}

}  // namespace kivo
