#include "server/routes/rate_limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "server/routes/service_request.h"
#include "server/storage/rate_limit_rows.h"

namespace kivo {

namespace {

int secondsUntil(std::int64_t when, std::int64_t now) {
  return static_cast<int>((when - now + 999) / 1000);
}

}  // namespace

void RateLimits::admit(PgTransaction& tx, const RateRule& rule, const std::string& subject,
                       std::int64_t now) {
  const RateLimitRows::Window window = RateLimitRows(tx).hit(rule.scope, subject, now, rule.windowMs);
  if (window.blockedUntil > now)
    throw ServiceError(429, "rate_limited", secondsUntil(window.blockedUntil, now));
  if (rule.hits > 0 && window.hits > rule.hits)
    throw ServiceError(429, "rate_limited", secondsUntil(window.start + rule.windowMs, now));
}

void RateLimits::failed(PgTransaction& tx, const RateRule& rule, const std::string& subject,
                        std::int64_t now) {
  if (rule.failures <= 0) return;
  // The failure that completes a run blocks, and the run starts again after the wait.
  RateLimitRows(tx).fail(rule.scope, subject, now, rule.failures, rule.blockMs);
}

void RateLimits::succeeded(PgTransaction& tx, const RateRule& rule, const std::string& subject) {
  if (rule.failures <= 0) return;
  RateLimitRows(tx).endFailures(rule.scope, subject);
}

void FailureBudget::admit(const std::string& address, std::int64_t now) {
  const std::string key = addressKey(address, kBudgetPrefixBits);
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(key);
  if (found == counts_.end()) return;
  const Count& count = *found->second;
  if (count.windowStart + windowMs_ <= now) return;
  if (count.failures >= failures_)
    throw ServiceError(429, "rate_limited", secondsUntil(count.windowStart + windowMs_, now));
}

void FailureBudget::failed(const std::string& address, std::int64_t now) {
  std::string key = addressKey(address, kBudgetPrefixBits);
  std::lock_guard lock(mutex_);
  // Windows that ended are forgotten from the first.
  while (!order_.empty() && order_.front().windowStart + windowMs_ <= now) {
    counts_.erase(order_.front().key);
    order_.pop_front();
  }
  auto found = counts_.find(key);
  if (found == counts_.end()) {
    if (maxAddresses_ == 0) return;
    if (order_.size() >= maxAddresses_) {
      counts_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Count{std::move(key), now, 0});
    const auto last = std::prev(order_.end());
    found = counts_.emplace(last->key, last).first;
  }
  ++found->second->failures;
}

namespace {

// The bits of an IPv6 address after the first `bits` cleared.
void keepPrefix(unsigned char (&bytes)[16], int bits) {
  for (int i = 0; i < 16; ++i) {
    const int kept = std::clamp(bits - 8 * i, 0, 8);
    bytes[i] &= static_cast<unsigned char>(0xff00u >> kept);
  }
}

}  // namespace

std::string addressKey(std::string_view address, int ipv6Bits) {
  const std::string text(address);
  in_addr v4{};
  char written[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return ::inet_ntop(AF_INET, &v4, written, sizeof written) ? written : text;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return text;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), v6)) {
    std::memcpy(&v4, v6 + 12, 4);
    return ::inet_ntop(AF_INET, &v4, written, sizeof written) ? written : text;
  }
  keepPrefix(v6, ipv6Bits);
  if (!::inet_ntop(AF_INET6, v6, written, sizeof written)) return text;
  return std::string(written) + "/" + std::to_string(ipv6Bits);
}

std::string connectionKey(std::string_view address) {
  return addressKey(address, kCapPrefixBits);
}

std::string addressSubject(std::string_view address) {
  return "address:" + addressKey(address, kBudgetPrefixBits);
}

std::string networkSubject(std::string_view address) {
  return "network:" + addressKey(address, kNetworkPrefixBits);
}

}  // namespace kivo
