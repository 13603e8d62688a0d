#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/storage/pg_connection.h"

namespace kivo {

// The rate limits' counts, one row a scope and subject, which every server process on the
// database shares.
class RateLimitRows {
 public:
  explicit RateLimitRows(PgTransaction& tx) : tx_(tx) {}

  struct Window {
    std::int64_t start = 0;
    std::int64_t hits = 0;
    std::int64_t blockedUntil = 0;
  };
  // One more attempt in the subject's window of `windowMs`; a window that has ended starts again
  // with it.
  Window hit(std::string_view scope, const std::string& subject, std::int64_t now,
             std::int64_t windowMs);
  // One more failure in the subject's run; the one that reaches `failures` blocks the subject
  // for `blockMs` and starts the run again.
  void fail(std::string_view scope, const std::string& subject, std::int64_t now, int failures,
            std::int64_t blockMs);
  // Ends the subject's run of failures.
  void endFailures(std::string_view scope, const std::string& subject);

 private:
  PgTransaction& tx_;
};

}  // namespace kivo
