#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "automation/net/host_resolver.h"
#include "automation/base/off_pool_executor.h"

namespace kivo {

// A host as the guard reads it: the normalised name and, for an IP literal, its address.
struct HostClassification {
  std::string name;
  std::optional<HostAddress> literal;
  bool operator==(const HostClassification&) const = default;
};

// How the guard looks names up.
struct HostLookup {
  std::shared_ptr<HostResolver> resolver;
  std::shared_ptr<LookupGate> gate;
  TimerScheduler schedule;
  // Resolved and reached addresses accepted although their range is refused. Empty in
  // production; tests put their local server here.
  std::set<HostAddress> acceptedAddresses;
};

// Decides whether the downloader may talk to a host: names of this computer and the local
// network, and addresses in local, private, shared, documentation, benchmarking, relay,
// multicast and reserved ranges are refused with invalidURL "Refusing to fetch a local or
// private network address".
class NetworkGuard {
 public:
  NetworkGuard() = delete;

  // Reads a URL host. IPv4 literals are read leniently, as the C library reads them (127.1,
  // 0x7f.0.0.1, 0177.0.0.1, 2130706433), so every spelling of a refused address is refused.
  // Throws invalidURL "Invalid URL: host <host>" for a malformed host, and the refusal for a
  // local name or a refused literal.
  static HostClassification classifyHost(const std::string& host);

  // classifyHost, then, for a name, a gated and time-limited lookup whose every address must
  // be accepted. Returns the addresses a connection may go to: the literal, or the resolved
  // ones. Lookup failures are fetchFailed ("busy", "timed out", "cancelled", "could not
  // resolve <name>").
  static std::vector<HostAddress> check(const std::string& host, const HostLookup& lookup,
                                        double timeout, std::stop_token stop = {});

  // An address a connection reached, in its strict text form; absent, unparsable or refused
  // ones throw the refusal.
  static void checkPeerAddress(const std::optional<std::string>& address,
                               const std::set<HostAddress>& accepted = {});
  // The strict text form of an IPv4 or IPv6 address (brackets and a non-empty zone allowed
  // around IPv6); nothing when it is not one.
  static std::optional<HostAddress> parsePeerAddress(std::string_view text);

  static bool isRefusedIPv4(std::span<const std::uint8_t, 4> bytes) noexcept;
  static bool isRefusedIPv6(std::span<const std::uint8_t, 16> bytes) noexcept;
  // Either family by length; any other length is refused.
  static bool isRefused(const HostAddress& address) noexcept;

  // U+3002, U+FF0E and U+FF61 replaced by ".".
  static std::string foldDots(std::string_view text);
};

}  // namespace kivo
