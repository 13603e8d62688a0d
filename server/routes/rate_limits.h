#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/storage/pg_connection.h"

namespace kivo {

// One kind of attempt that is limited, per subject (an account, a client address, or the whole
// installation): at most `hits` attempts in each window of `windowMs`, and after `failures`
// failed ones in a row no attempt at all for `blockMs`. The counts live in the database, so
// every server process on it sees the same ones. Zero turns a limit off.
struct RateRule {
  std::string_view scope;
  int hits = 0;
  std::int64_t windowMs = 0;
  int failures = 0;
  std::int64_t blockMs = 0;
};

struct RateLimits {
  RateLimits() = delete;
  // Counts one attempt; 429 "rate_limited" with Retry-After when the subject is over its
  // attempts in this window or blocked after its failures.
  static void admit(PgTransaction& tx, const RateRule& rule, const std::string& subject,
                    std::int64_t now);
  // Counts a failed attempt; the one that reaches the rule's failures blocks the subject.
  static void failed(PgTransaction& tx, const RateRule& rule, const std::string& subject,
                     std::int64_t now);
  // A successful attempt ends the run of failures.
  static void succeeded(PgTransaction& tx, const RateRule& rule, const std::string& subject);
};

}  // namespace kivo
