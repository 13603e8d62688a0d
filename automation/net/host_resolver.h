#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "automation/base/off_pool_executor.h"
#include "foundation/error.h"

namespace kivo {

// An IP address in network byte order: 4 bytes for IPv4, 16 for IPv6.
using HostAddress = std::vector<std::uint8_t>;

// The system found no address for a name.
class HostNotFound : public Error {
 public:
  explicit HostNotFound(const std::string& host)
      : Error("A server with the name " + host + " could not be found.") {}
};

// Resolves host names for the network guard. May block; called on an off-pool thread.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // Every address of `host`, in the order found. Throws when the name cannot be resolved.
  virtual std::vector<HostAddress> addresses(const std::string& host) = 0;
};

// The system's resolver (getaddrinfo), or another blocking lookup in its place.
class SystemResolver final : public HostResolver {
 public:
  // Nothing when the name cannot be resolved; a list, possibly empty, otherwise.
  using Lookup = std::function<std::optional<std::vector<HostAddress>>(const std::string& host)>;

  explicit SystemResolver(Lookup lookup = systemLookup) : lookup_(std::move(lookup)) {}
  // Throws HostNotFound when the lookup gives nothing.
  std::vector<HostAddress> addresses(const std::string& host) override;

  // getaddrinfo for any family and stream sockets: IPv4 and IPv6 addresses in its order,
  // repeats kept, other families skipped.
  static std::optional<std::vector<HostAddress>> systemLookup(const std::string& host);

 private:
  Lookup lookup_;
};

// Bounds how many name lookups run at once. A slot is held until the lookup itself ends, also
// when its caller gave up earlier (time-out, cancellation), because a blocking lookup cannot be
// stopped.
class LookupGate {
 public:
  explicit LookupGate(int limit) : limit_(limit) {}

  // The process-wide gate: 4 lookups at a time.
  static const std::shared_ptr<LookupGate>& shared();

  // Takes a slot when one is free; never waits.
  bool tryAcquire();
  // Gives one slot back; once for every successful tryAcquire.
  void release();
  int running() const;

  // Observation points, called outside the gate's mutex after each acquisition and release.
  std::function<void()> afterAcquire;
  std::function<void()> afterRelease;

 private:
  const int limit_;
  mutable std::mutex mutex_;
  int running_ = 0;
};

// Resolves `host` with `resolver` under `gate`, settling exactly once by the first of: the
// lookup's answer, `timeout` seconds on `schedule`, a stop request on `stop`. Throws
// fetchFailed "(busy)" when the gate is full, fetchFailed "(timed out)" at the time-out,
// Cancelled on a stop request, and the resolver's own error.
std::vector<HostAddress> resolve(const std::string& host, std::shared_ptr<HostResolver> resolver,
                                 std::shared_ptr<LookupGate> gate, double timeout,
                                 const TimerScheduler& schedule, std::stop_token stop = {});

}  // namespace kivo
