#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Requests that fail authentication, counted per client address in this process's memory: an
// address that has spent `failures` in a window of `windowMs` is turned away before its requests
// take a database connection, so that a flood of made-up credentials cannot hold the pool. At
// most `maxAddresses` are counted at once; past that, addresses whose window ended make room.
class FailureBudget {
 public:
  FailureBudget(int failures, std::int64_t windowMs, std::size_t maxAddresses = 65'536)
      : failures_(failures), windowMs_(windowMs), maxAddresses_(maxAddresses) {}
  // 429 "rate_limited" with Retry-After (the rest of the window) once the address is spent.
  void admit(const std::string& address, std::int64_t now);
  void failed(const std::string& address, std::int64_t now);

 private:
  struct Count {
    std::int64_t windowStart = 0;
    int failures = 0;
  };
  int failures_;
  std::int64_t windowMs_;
  std::size_t maxAddresses_;
  std::mutex mutex_;
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace kivo
