#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// A --trusted-proxy that names no address or range.
class TrustedProxyError : public Error {
 public:
  explicit TrustedProxyError(std::string message) : Error(std::move(message)) {}
};

// The reverse proxies whose X-Forwarded-For names the client: addresses and CIDR ranges
// ("127.0.0.1", "10.0.0.0/8", "::1"), separated by commas or spaces.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // TrustedProxyError for an entry that is neither.
  static TrustedProxies parse(std::string_view list);

  bool empty() const { return ranges_.empty(); }
  bool contains(const boost::asio::ip::address& address) const;

 private:
  struct Range {
    boost::asio::ip::address base;
    unsigned prefix;
  };
  std::vector<Range> ranges_;
};

}  // namespace kivo
