#pragma once

#include <memory>
#include <optional>
#include <string>

#include "automation/net/host_resolver.h"
#include "updates/update_checker.h"

namespace kivo {

// One GET of the release feed over libcurl: https only, no cookies, no cache, no stored
// credentials, no proxy; 10-second time-outs for the connection and the whole fetch; bodies
// above 65,536 bytes refused; redirects followed by hand (at most five), each judged by
// RedirectGuard. Connections go only to addresses that are not local or private.
class CurlUpdateFetcher final : public UpdateFetching {
 public:
  static constexpr int maxRedirects = 5;

  std::shared_ptr<HostResolver> resolver = std::make_shared<SystemResolver>();
  double timeout = 10;  // seconds, for the connection and for the whole fetch

  // A test's loopback server: its addresses allowed, its port connected to in place of the
  // URL's, its authority trusted.
  struct LoopbackRoute {
    int port = 0;
    std::string trustedCertificatesPEM;
  };
  std::optional<LoopbackRoute> loopback;

  std::string fetch(const std::string& url) override;
};

}  // namespace kivo
