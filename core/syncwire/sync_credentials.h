#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kivo {

// One device's session with the sync service. The tokens are base64url text of 32 bytes each;
// the times are ms since 1970.
struct SyncCredentials {
  std::string accountId;
  std::string deviceId;
  std::string accessToken;
  std::string refreshToken;
  std::int64_t accessExpiresAt = 0;
  std::int64_t refreshExpiresAt = 0;
  bool operator==(const SyncCredentials&) const = default;

  // The six keys in this order.
  nlohmann::ordered_json toJSON() const;
  // All six required with their JSON types (SyncDecodingError); other keys are ignored.
  static SyncCredentials fromJSON(const nlohmann::json& json);
};

// Where the credentials live (the keychain store in the application, memory in tests).
class SyncCredentialStore {
 public:
  virtual ~SyncCredentialStore() = default;
  virtual std::optional<SyncCredentials> loadCredentials() = 0;
  // Replaces the stored credentials; the store may refuse them with an error of its own.
  virtual void saveCredentials(const SyncCredentials& credentials) = 0;
};

// The transport's error. No text is meant for users: what() only names the case.
class SyncHTTPError : public Error {
 public:
  enum class Kind { server, invalidEndpoint, authenticationRequired, invalidResponse };

  // The service answered with a status outside 200 to 299: its error code ("http_error" when
  // the answer held none), its Retry-After in seconds and, when this device's clock is too far
  // off ("clock_skew"), the service's time in ms since 1970.
  static SyncHTTPError server(int status, std::string code,
                              std::optional<double> retryAfter = std::nullopt,
                              std::optional<std::int64_t> serverTime = std::nullopt);
  static SyncHTTPError invalidEndpoint();
  static SyncHTTPError authenticationRequired();
  static SyncHTTPError invalidResponse();

  Kind kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  std::optional<double> retryAfter() const noexcept { return retryAfter_; }
  std::optional<std::int64_t> serverTime() const noexcept { return serverTime_; }
  // The service answered with this status and this error code.
  bool answered(int status, std::string_view code) const noexcept {
    return kind_ == Kind::server && status_ == status && code_ == code;
  }

  // `server` values are equal when status, code and retryAfter are (the service's time aside);
  // the others by case.
  friend bool operator==(const SyncHTTPError& a, const SyncHTTPError& b) noexcept {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.code_ == b.code_ &&
           a.retryAfter_ == b.retryAfter_;
  }

 private:
  SyncHTTPError(Kind kind, std::string message, int status, std::string code,
                std::optional<double> retryAfter)
      : Error(std::move(message)),
        kind_(kind),
        status_(status),
        code_(std::move(code)),
        retryAfter_(retryAfter) {}
  Kind kind_;
  int status_;
  std::string code_;
  std::optional<double> retryAfter_;
  std::optional<std::int64_t> serverTime_;
};

}  // namespace kivo
