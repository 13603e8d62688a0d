#include "server/http/trusted_proxies.h"

#include <charconv>

namespace kivo {

namespace {

namespace ip = boost::asio::ip;

// An IPv4-mapped IPv6 address as the IPv4 address it is.
ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

template <typename Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, unsigned prefix) {
  for (std::size_t i = 0; i < a.size() && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

}  // namespace

TrustedProxies TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", ", start), list.size());
    const std::string_view entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    boost::system::error_code problem;
    const ip::address base = plain(ip::make_address(std::string(entry.substr(0, slash)), problem));
    const unsigned width = base.is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (!problem && slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || error != std::errc() || at != digits.data() + digits.size() ||
          prefix > width)
        problem = boost::asio::error::invalid_argument;
    }
    if (problem)
      throw TrustedProxyError("--trusted-proxy: \"" + std::string(entry) +
                              "\" is neither an address nor a CIDR range such as 10.0.0.0/8.");
    out.ranges_.push_back({base, prefix});
  }
  if (out.ranges_.empty())
    throw TrustedProxyError("--trusted-proxy names no address.");
  return out;
}

bool TrustedProxies::contains(const ip::address& given) const {
  const ip::address address = plain(given);
  for (const Range& range : ranges_) {
    if (range.base.is_v4() != address.is_v4()) continue;
    if (address.is_v4() ? samePrefix(range.base.to_v4().to_bytes(), address.to_v4().to_bytes(),
                                     range.prefix)
                        : samePrefix(range.base.to_v6().to_bytes(), address.to_v6().to_bytes(),
                                     range.prefix))
      return true;
  }
  return false;
}

}  // namespace kivo
