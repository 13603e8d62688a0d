#include "syncwire/sync_credentials.h"

#include "syncwire/sync_json_object.h"

namespace kivo {

nlohmann::ordered_json SyncCredentials::toJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accountId"] = accountId;
  out["deviceId"] = deviceId;
  out["accessToken"] = accessToken;
  out["refreshToken"] = refreshToken;
  out["accessExpiresAt"] = accessExpiresAt;
  out["refreshExpiresAt"] = refreshExpiresAt;
  return out;
}

SyncCredentials SyncCredentials::fromJSON(const nlohmann::json& json) {
  const SyncJSONObject o(json);
  return {o.text("accountId"),    o.text("deviceId"),           o.text("accessToken"),
          o.text("refreshToken"), o.integer("accessExpiresAt"), o.integer("refreshExpiresAt")};
}

SyncHTTPError SyncHTTPError::server(int status, std::string code, std::optional<double> retryAfter,
                                    std::optional<std::int64_t> serverTime) {
  SyncHTTPError error{Kind::server,
                      "The sync service answered with status " + std::to_string(status) + ".",
                      status, std::move(code), retryAfter};
  error.serverTime_ = serverTime;
  return error;
}

SyncHTTPError SyncHTTPError::invalidEndpoint() {
  return {Kind::invalidEndpoint, "The sync service address is not valid.", 0, {}, std::nullopt};
}

SyncHTTPError SyncHTTPError::authenticationRequired() {
  return {Kind::authenticationRequired, "There is no sync service session.", 0, {}, std::nullopt};
}

SyncHTTPError SyncHTTPError::invalidResponse() {
  return {Kind::invalidResponse, "The sync service's answer is not valid.", 0, {}, std::nullopt};
}

}  // namespace kivo
