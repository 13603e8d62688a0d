#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "automation/base/automation_context.h"
#include "automation/net/fetch_transport.h"
#include "automation/net/network_guard.h"

namespace kivo {

// The end of a fetch's time budget on a nanosecond clock.
struct FetchDeadline {
  std::uint64_t end = 0;
  std::function<std::uint64_t()> now;
  // Seconds left; 0 once the end has passed.
  double remaining() const;
};

// Downloads the body of one https URL for an attachment. The guard judges the host before the
// request, every redirect target before it is followed, and the address each connection
// reached; connections go only to the addresses the guard accepted. The fetch ends after
// `totalTimeout`, after `requestTimeout` of silence, and at a body above `maxBytes`. The body
// is held in memory and handed over only when every test passed; a failure leaves nothing.
class HTTPSFetcher final : public URLFetcher {
 public:
  std::int64_t maxBytes = 104'857'600;
  double requestTimeout = 15;  // idle limit, seconds
  double totalTimeout = 30;    // seconds from just after the URL check to the last byte
  std::int64_t maxRedirects = 5;
  std::shared_ptr<FetchTransport> transport = std::make_shared<CurlTransport>();
  HostLookup lookup{std::make_shared<SystemResolver>(),
                    LookupGate::shared(),
                    OffPoolExecutor::sharedScheduler(),
                    {}};
  // Clock of every deadline, in nanoseconds.
  std::function<std::uint64_t()> now = steadyNanoseconds;

  // Throws the URL checks' errors, invalidURL for refused destinations, fetchFailed for every
  // other failure, and Cancelled when `stop` is requested.
  Result fetch(const std::string& url, std::stop_token stop) const;
  Result fetch(const std::string& url) override { return fetch(url, std::stop_token()); }

  static std::uint64_t steadyNanoseconds();
};

}  // namespace kivo
