#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// An answer other than success: the status and the code of the `Failure` record
// ({"error": code}), a Retry-After in seconds where the client should come back, and for a
// request whose clock is off the server's time ("serverTime", ms since 1970).
class ServiceError : public Error {
 public:
  ServiceError(int status, std::string code, std::optional<int> retryAfter = std::nullopt)
      : Error(std::to_string(status) + " " + code),
        status_(status),
        code_(std::move(code)),
        retryAfter_(retryAfter) {}
  static ServiceError clockSkew(std::int64_t serverTime) {
    ServiceError error(401, "clock_skew");
    error.serverTime_ = serverTime;
    return error;
  }
  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  std::optional<int> retryAfter() const noexcept { return retryAfter_; }
  std::optional<std::int64_t> serverTime() const noexcept { return serverTime_; }

 private:
  int status_;
  std::string code_;
  std::optional<int> retryAfter_;
  std::optional<std::int64_t> serverTime_;
};

// One request as the HTTP layer read it.
struct ServiceRequest {
  std::string method;
  // The path and query exactly as received: line 3 of the signing string.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The peer's address as the connection shows it (a reverse proxy's for requests it passes on).
  std::string remoteAddress;

  std::string_view path() const;
  std::string_view query() const;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ServiceAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/json";

  static ServiceAnswer json(std::string body, int status = 200);
  static ServiceAnswer failure(const ServiceError& error);
};

}  // namespace kivo
