#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "automation/net/download_url.h"
#include "automation/net/host_resolver.h"

namespace kivo {

// One HTTP GET for the downloader, which checks and follows redirects itself. libcurl in
// production (CurlTransport); tests may put a scripted exchange in its place.
class FetchTransport {
 public:
  struct Request {
    DownloadURL url;
    // The only addresses a connection may go to: the ones the guard accepted. The transport
    // makes no lookup of its own and refuses any other peer before connecting.
    std::vector<HostAddress> addresses;
    double timeout = 0;  // seconds left of the whole fetch
  };

  // The final head of a response (after any 1xx).
  struct Head {
    int status = 0;
    std::optional<std::int64_t> contentLength;
    std::optional<std::string> contentDisposition;
    std::optional<std::string> location;
    bool operator==(const Head&) const = default;
  };

  // Called on the exchange's thread, in order. Returning false ends the exchange at once.
  class Receiver {
   public:
    virtual ~Receiver() = default;
    virtual bool head(const Head& head) = 0;
    virtual bool data(std::string_view chunk) = 0;
  };

  struct Outcome {
    enum class Kind {
      completed,       // the body ended
      stopped,         // the receiver or a stop request ended it
      timedOut,        // the request's time-out passed
      refusedAddress,  // the only way on was a connection to an address not in the request
      failed,          // any other failure, in the transport's words
    };
    Kind kind = Kind::completed;
    std::string description;
    // The address the connection reached, in its strict text form, when one was reached.
    std::optional<std::string> peerAddress;
  };

  virtual ~FetchTransport() = default;
  // Blocks until the exchange ends; a stop request ends it promptly.
  virtual Outcome exchange(const Request& request, Receiver& receiver, std::stop_token stop) = 0;
};

// An address as libcurl takes it in connect-to and resolve entries: IPv6 in brackets.
std::string curlAddressText(const HostAddress& address);

// libcurl, one easy handle per exchange: https only, no proxy, no cookies, no redirects of its
// own, every connection pinned to the request's addresses.
class CurlTransport final : public FetchTransport {
 public:
  // `trustedCertificatesPEM` adds certificates to trust (a test's own server).
  explicit CurlTransport(std::optional<std::string> trustedCertificatesPEM = std::nullopt);
  Outcome exchange(const Request& request, Receiver& receiver, std::stop_token stop) override;

  // "host:port:address,…" entries that make libcurl connect to `addresses` for the URL's host
  // under every spelling it may look the host up by; none for an IP literal.
  static std::vector<std::string> resolveEntries(const DownloadURL& url,
                                                 const std::vector<HostAddress>& addresses);

 private:
  std::optional<std::string> trustedCertificatesPEM_;
};

}  // namespace kivo
