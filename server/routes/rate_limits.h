#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/storage/pg_connection.h"

namespace kivo {

// What one client is counted as: an IPv4 address whole (also as IPv6 writes it, ::ffff:a.b.c.d),
// an IPv6 address by its first `ipv6Bits`, since one client is given a whole network of them.
// Text that is no address is counted as it stands.
std::string addressKey(std::string_view address, int ipv6Bits);
// A /64 is one network's: what caps the connections one client holds open.
inline constexpr int kCapPrefixBits = 64;
// The key the caps of open connections count a peer by: its /64, an IPv4 address whole.
std::string connectionKey(std::string_view address);
// A /56 is what a provider often gives one customer: what the budgets of failed and limited
// attempts count, so that a client cannot start afresh from its next network.
inline constexpr int kBudgetPrefixBits = 56;
// The subject of the rate limits counted per client address.
std::string addressSubject(std::string_view address);
// A /48 of IPv6 is the most one client is commonly given: what a share of the installation's
// budgets counts, so that no client's many networks spend all of it. An IPv4 address is counted
// whole, as a network of them is often shared by many clients.
inline constexpr int kNetworkPrefixBits = 48;
std::string networkSubject(std::string_view address);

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

// Requests that fail authentication, counted per client address (IPv6 by its /56) in this
// process's memory: an address that has spent `failures` in a window of `windowMs` is turned
// away before its requests take a database connection, so that a flood of made-up credentials
// cannot hold the pool. At most `maxAddresses` are counted at once; a new one past that takes
// the place of the one whose window began first, so that every new address is counted and
// none costs more than a constant time.
class FailureBudget {
 public:
  FailureBudget(int failures, std::int64_t windowMs, std::size_t maxAddresses = 65'536)
      : failures_(failures), windowMs_(windowMs), maxAddresses_(maxAddresses) {}
  // 429 "rate_limited" with Retry-After (the rest of the window) once the address is spent.
  void admit(const std::string& address, std::int64_t now);
  void failed(const std::string& address, std::int64_t now);

 private:
  struct Count {
    std::string key;
    std::int64_t windowStart = 0;
    int failures = 0;
  };
  using Counts = std::list<Count>;
  int failures_;
  std::int64_t windowMs_;
  std::size_t maxAddresses_;
  // Guards order_ and counts_, which change together (the map's keys view the list's strings):
  // every pool thread counts failures. The limits above are fixed when it is made.
  std::mutex mutex_;
  // In the order their windows began, the first first.
  Counts order_;
  std::unordered_map<std::string_view, Counts::iterator> counts_;
};

}  // namespace kivo
