#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sync/account_keys.h"

namespace kivo {

// The account's key bundle as the service holds it; read from the wire only.
struct SyncKeyBundle {
  AccountKeyEnvelope envelope;
  std::int64_t revision = 0;
  bool operator==(const SyncKeyBundle&) const = default;

  // SyncDecodingError for a missing key or a wrong type; other keys are ignored.
  static SyncKeyBundle fromJSON(const nlohmann::json& json);
};

// One device of the account as the service lists it.
struct SyncDeviceInfo {
  std::string id;
  std::string encryptedName;  // base64url, opened by its reader
  std::int64_t createdAt = 0;
  std::int64_t lastSeen = 0;
  std::optional<std::int64_t> revokedAt;  // absent or null while not revoked
  bool operator==(const SyncDeviceInfo&) const = default;

  static SyncDeviceInfo fromJSON(const nlohmann::json& json);
};

}  // namespace kivo
