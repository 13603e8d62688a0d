#include "server/storage/rate_limit_rows.h"

namespace kivo {

RateLimitRows::Window RateLimitRows::hit(std::string_view scope, const std::string& subject,
                                         std::int64_t now, std::int64_t windowMs) {
  PgResult r = tx_.exec(
      "INSERT INTO rate_limit(scope, subject, window_start, hits) VALUES($1, $2, $3, 1) "
      "ON CONFLICT(scope, subject) DO UPDATE SET "
      "window_start = CASE WHEN rate_limit.window_start <= $3::bigint - $4::bigint THEN $3 "
      "ELSE rate_limit.window_start END, "
      "hits = CASE WHEN rate_limit.window_start <= $3::bigint - $4::bigint THEN 1 ELSE "
      "rate_limit.hits + 1 END "
      "RETURNING window_start, hits, blocked_until",
      {std::string(scope), subject, now, windowMs});
  return Window{r.integer(0, 0), r.integer(0, 1), r.integer(0, 2)};
}

void RateLimitRows::fail(std::string_view scope, const std::string& subject, std::int64_t now,
                         int failures, std::int64_t blockMs) {
  tx_.exec(
      "INSERT INTO rate_limit(scope, subject, window_start, hits, failures) "
      "VALUES($1, $2, $3, 0, 1) ON CONFLICT(scope, subject) DO UPDATE SET "
      "failures = rate_limit.failures + 1",
      {std::string(scope), subject, now});
  tx_.exec(
      "UPDATE rate_limit SET blocked_until = $3::bigint + $4::bigint, failures = 0 "
      "WHERE scope = $1 AND subject = $2 AND failures >= $5",
      {std::string(scope), subject, now, blockMs, failures});
}

void RateLimitRows::endFailures(std::string_view scope, const std::string& subject) {
  tx_.exec("UPDATE rate_limit SET failures = 0 WHERE scope = $1 AND subject = $2 AND failures > 0",
           {std::string(scope), subject});
}

}  // namespace kivo
