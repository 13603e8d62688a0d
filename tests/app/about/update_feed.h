/*
 * Serves an answer that a test can replace between checks, and builds fetchers and checkers
 * already pointed at the server. A test sets the answer, runs a check and then reads the recorded
 * requests. The answers are shared with the server's handler, so both sides take the mutex.
 */
#pragma once

// The release feed on the loopback test server: "updates.kivonotes.test" (and "www.…") resolve
// to it, the fetcher trusts its authority, and the product's domain is "kivonotes.test".

#include <memory>
#include <mutex>
#include <string>

#include "test_support/tls_test_server.h"
#include "updates/update_checker.h"
#include "updates/update_fetcher.h"

namespace kivo::test {

inline constexpr const char* kFeedURL = "https://updates.kivonotes.test/latest.json";
inline constexpr const char* kDomain = "kivonotes.test";

class UpdateFeed {
 public:
  // The handler captures this, so the object must stay where it was built. Targets other than
  // "/moved.json" get the main answer, and the copy is made while the lock is held.
  UpdateFeed()
      : server_({"updates.kivonotes.test", "www.kivonotes.test"},
                [this](const std::string& target) {
                  std::lock_guard lock(mutex_);
                  if (target == "/moved.json") return moved_;
                  return answer_;
                }) {}

  void answer(TLSTestServer::Response response) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(response);
  }
  // Takes no lock itself, as the overload it calls does and the mutex is not recursive.
  void answer(std::string body) {
    TLSTestServer::Response response;
    response.body = std::move(body);
    answer(std::move(response));
  }
  // What "/moved.json" answers, for redirects that are followed.
  void moved(std::string body) {
    std::lock_guard lock(mutex_);
    // Starts from a fresh response, so nothing of an earlier one remains.
    moved_ = TLSTestServer::Response{};
    moved_.body = std::move(body);
  }

  std::shared_ptr<CurlUpdateFetcher> fetcher(std::optional<int> port = std::nullopt) const {
    auto fetcher = std::make_shared<CurlUpdateFetcher>();
    fetcher->resolver = std::make_shared<SystemResolver>(
        [](const std::string& host) -> std::optional<std::vector<HostAddress>> {
          if (host.ends_with("kivonotes.test")) return std::vector<HostAddress>{{127, 0, 0, 1}};
          return std::nullopt;
        });
    // The route carries the server's certificate authority along with the port, which the TLS
    // handshake needs to accept its certificate.
    fetcher->loopback =
        CurlUpdateFetcher::LoopbackRoute{port.value_or(server_.port()), server_.caPEM()};
    return fetcher;
  }
  UpdateChecker checker(std::optional<int> port = std::nullopt) const {
    return UpdateChecker{fetcher(port), kFeedURL, kDomain};
  }
  const TLSTestServer& server() const { return server_; }

 private:
  // Declared before the server, so the mutex and the answers exist before the handler can run and
  // outlast the server on destruction.
  std::mutex mutex_;
  TLSTestServer::Response answer_;
  TLSTestServer::Response moved_;
  TLSTestServer server_;
};

}  // namespace kivo::test
