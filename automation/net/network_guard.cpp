#include "automation/net/network_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "automation/net/fetch_errors.h"
#include "foundation/search_unicode.h"
#include "foundation/utf8.h"

namespace kivo {
namespace {

AutomationError malformedHost(const std::string& host) {
  return AutomationError(ErrorCode::invalidURL, "Invalid URL: host " + host);
}

std::optional<HostAddress> parseIPv6(const std::string& text) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
  return HostAddress(bytes, bytes + 16);
}

std::optional<HostAddress> parseStrictIPv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
  return HostAddress(bytes, bytes + 4);
}

// inet_aton reads one to four parts in decimal, octal or hexadecimal. It also stops quietly at
// white space, which a host never holds: such text is a name, not an address.
std::optional<HostAddress> parseLenientIPv4(const std::string& text) {
  if (text.empty() || text.find_first_of(" \t\n\v\f\r") != std::string::npos) return std::nullopt;
  in_addr address{};
  if (::inet_aton(text.c_str(), &address) == 0) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
  return HostAddress(bytes, bytes + 4);
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isAccepted(const HostAddress& address, const std::set<HostAddress>& accepted) {
  return accepted.contains(address) || !NetworkGuard::isRefused(address);
}

}  // namespace

std::string NetworkGuard::foldDots(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = detail::decodeUtf8(text, i);
    const char32_t c = scalar.value;
    if (c == U'\u3002' || c == U'\uFF0E' || c == U'\uFF61') {
      out.push_back('.');
    } else {
      out.append(text.substr(i, scalar.length));
    }
    i += scalar.length;
  }
  return out;
}

HostClassification NetworkGuard::classifyHost(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::optional<HostAddress> literal;
  if (h.find(':') != std::string::npos) {
    // The zone names an interface of this computer; it never makes an address acceptable.
    h = h.substr(0, h.find('%'));
    literal = parseIPv6(h);
    if (!literal) throw malformedHost(host);
  } else if (h.find('%') != std::string::npos) {
    throw malformedHost(host);
  }
  std::string name = foldDots(detail::searchLowercased(h));
  std::string trimmed = name;
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
  if (!literal) literal = parseLenientIPv4(trimmed);
  if (trimmed == "localhost" || endsWith(trimmed, ".localhost") || endsWith(trimmed, ".local"))
    throw localAddressRefusal();
  if (literal && isRefused(*literal)) throw localAddressRefusal();
  return HostClassification{std::move(name), std::move(literal)};
}

std::vector<HostAddress> NetworkGuard::check(const std::string& host, const HostLookup& lookup,
                                             double timeout, std::stop_token stop) {
  HostClassification classified = classifyHost(host);
  if (classified.literal) return {std::move(*classified.literal)};
  std::vector<HostAddress> addresses;
  try {
    addresses =
        resolve(classified.name, lookup.resolver, lookup.gate, timeout, lookup.schedule, stop);
  } catch (const AutomationError&) {
    throw;
  } catch (const Cancelled&) {
    throw fetchFailedError("cancelled");
  } catch (...) {
    throw fetchFailedError("could not resolve " + classified.name);
  }
  if (addresses.empty()) throw fetchFailedError("could not resolve " + classified.name);
  for (const HostAddress& address : addresses)
    if (!isAccepted(address, lookup.acceptedAddresses)) throw localAddressRefusal();
  return addresses;
}

std::optional<HostAddress> NetworkGuard::parsePeerAddress(std::string_view text) {
  std::string t(text);
  if (t.find(':') == std::string::npos) return parseStrictIPv4(t);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  if (const auto zone = t.find('%'); zone != std::string::npos) {
    if (zone + 1 == t.size()) return std::nullopt;
    t.resize(zone);
  }
  return parseIPv6(t);
}

void NetworkGuard::checkPeerAddress(const std::optional<std::string>& address,
                                    const std::set<HostAddress>& accepted) {
  if (!address) throw localAddressRefusal();
  const std::optional<HostAddress> parsed = parsePeerAddress(*address);
  if (!parsed || !isAccepted(*parsed, accepted)) throw localAddressRefusal();
}

bool NetworkGuard::isRefusedIPv4(std::span<const std::uint8_t, 4> bytes) noexcept {
  const unsigned a = bytes[0], b = bytes[1], c = bytes[2];
  switch (a) {
    case 0:
    case 10:
    case 127:
      return true;
    case 100:
      return b >= 64 && b <= 127;
    case 169:
      return b == 254;
    case 172:
      return b >= 16 && b <= 31;
    case 192:
      return (b == 0 && (c == 0 || c == 2)) || (b == 88 && c == 99) || b == 168;
    case 198:
      return b == 18 || b == 19 || (b == 51 && c == 100);
    case 203:
      return b == 0 && c == 113;
    default:
      return a >= 224;
  }
}

bool NetworkGuard::isRefusedIPv6(std::span<const std::uint8_t, 16> b) noexcept {
  if (b[0] == 0) {
    if (std::any_of(b.begin() + 1, b.begin() + 10, [](std::uint8_t x) { return x != 0; }))
      return true;
    if (b[10] == 0xFF && b[11] == 0xFF) return isRefusedIPv4(b.subspan<12, 4>());
    return true;
  }
  if (b[0] < 0x20 || b[0] > 0x3F) return true;
  if (b[0] == 0x20) {
    if (b[1] == 0x02) return true;
    if (b[1] == 0x01 && b[2] < 0x02) return true;
    if (b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;
    return false;
  }
  if (b[0] == 0x3F) return b[1] == 0xFF && b[2] < 0x10;
  return false;
}

bool NetworkGuard::isRefused(const HostAddress& address) noexcept {
  if (address.size() == 4)
    return isRefusedIPv4(std::span<const std::uint8_t, 4>(address.data(), 4));
  if (address.size() == 16)
    return isRefusedIPv6(std::span<const std::uint8_t, 16>(address.data(), 16));
  return true;
}

}  // namespace kivo
