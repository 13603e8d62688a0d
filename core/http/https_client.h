#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/curl_library.h"
#include "foundation/error.h"

namespace kivo {

// A request that ended without a whole answer: the connection failed or stalled, or the answer
// was larger than the request allows. Cancellation is kivo::Cancelled instead.
class HttpsError : public Error {
 public:
  enum class Kind { failed, timedOut, responseTooLarge, untrustedCertificate, answerLost };
  static HttpsError failed(std::string_view reason);
  // A kept connection closed without an answer, and the request was sent once only: the server
  // may or may not have handled it.
  static HttpsError answerLost();
  // The server's certificate chains to no trusted authority (or names another host).
  static HttpsError untrustedCertificate(std::string_view reason);
  static HttpsError timedOut();
  // `bodyBytesRead`: what had been taken of the body when it was refused (0 when the announced
  // length refused it).
  static HttpsError responseTooLarge(std::size_t bodyBytesRead);
  Kind kind() const noexcept { return kind_; }
  std::size_t bodyBytesRead() const noexcept { return bodyBytesRead_; }

 private:
  HttpsError(Kind kind, std::string message, std::size_t read)
      : Error(std::move(message)), kind_(kind), bodyBytesRead_(read) {}
  Kind kind_;
  std::size_t bodyBytesRead_;
};

// Fixed when a client is made, never read from the environment here: the application passes
// them only in test runs.
struct HttpsClientOptions {
  // PEM certificates trusted besides the system's.
  std::optional<std::string> extraTrustedCertificatesPEM;
  // libcurl connect-to entries, "host:port:connect-host:connect-port".
  std::vector<std::string> connectTo;
};

struct HttpsRequest {
  std::string url;     // absolute, https
  std::string method;  // "GET", "POST" or "PUT"
  // "Name: value" lines, sent in this order.
  std::vector<std::string> headers;
  std::string body;  // POST only
  std::size_t maxResponseBytes = 0;
  // PUT only: the body is the first `uploadBytes` bytes of this open file, read by offset.
  int uploadFd = -1;
  std::uint64_t uploadBytes = 0;
  // When set, a 2xx answer's body is written to this open file (at its current offset) instead
  // of `HttpsResponse::body`, still capped by `maxResponseBytes`; the body of any other status
  // is dropped, so that its status is the answer.
  int downloadFd = -1;
  // The longest the whole request may take; 0 leaves only the stall limit.
  long timeoutSeconds = 0;
  // libcurl sends a request again on a fresh connection when a kept one gave nothing back. A
  // signed request must not go out twice as it is (the server takes its nonce once): with this
  // set the repeat is refused and the request fails with `answerLost`, for its sender to sign
  // afresh.
  bool sendOnce = false;
};

struct HttpsResponse {
  int status = 0;
  // The final head's fields in order. A value is the text after the colon without the one
  // space that conventionally follows it, so that a value's own white space stays visible.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Body bytes written to the request's download file.
  std::uint64_t downloadedBytes = 0;
};

// HTTPS over libcurl, one transfer per call on the caller's thread, on a connection the client
// keeps open from an earlier call when one is idle (a new TLS connection per request was most
// of a small request's time). A redirect is never
// followed (the 3xx is the answer), no cookies are kept, no proxy is used, and a connection
// or a stream that gives nothing for 60 seconds fails; an answer larger than the request's
// limit is refused from its announced length before any body byte, or at the first byte past
// the limit.
class HttpsClient {
 public:
  static constexpr long kStallSeconds = 60;

  explicit HttpsClient(HttpsClientOptions options = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // The answer of any status. HttpsError as above, Cancelled when `stop` or
  // invalidateAndCancel stops it; a client already invalidated sends nothing and throws
  // Cancelled.
  HttpsResponse perform(const HttpsRequest& request, std::stop_token stop = {});

  // Stops every running transfer and returns once all have ended; the client refuses every
  // later request. Calling it again does nothing more.
  void invalidateAndCancel();

 private:
  // Idle connections kept for the next calls: one transfer handle's connection cache each, so
  // that calls on several threads at once never share one.
  static constexpr std::size_t kIdleConnections = 4;
  CurlMulti takeConnections();
  void keepConnections(CurlMulti multi);

  HttpsClientOptions options_;
  std::stop_source invalidated_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::vector<CurlMulti> idleConnections_;
};

}  // namespace kivo
