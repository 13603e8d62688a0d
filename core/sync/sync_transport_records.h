#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sync/account_keys.h"
#include "syncwire/sync_wire.h"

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

  // The name this device's owner gave it, opened with the account's vault key; nothing when it
  // has none ("AA"). invalidEncoding, CryptoError for a name sealed for another account,
  // device or key, invalidPayload for an opened name that is not 1 to 256 bytes of UTF-8.
  std::optional<std::string> decryptName(std::string_view accountID,
                                         const SymmetricKey& vaultKey) const;
  // The sealed form of a name for the account's device: base64url of the sealed bytes.
  static std::string sealName(std::string_view name, std::string_view accountID,
                              std::string_view deviceID, const SymmetricKey& vaultKey);
  static constexpr std::size_t kMaxNameBytes = 256;
  static constexpr std::size_t kMaxSealedNameBytes = SyncWire::maxSealedNameBytes;
};

// One of the account's passkeys as the service lists it: never its key, only where it came from.
struct SyncPasskeyInfo {
  std::string id;  // the credential's id, base64url
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastUsed;
  // The device whose sign-in made it; none when the service did not keep it.
  std::optional<std::string> madeOn;
  // The device whose one-time code let another computer's browser make it.
  std::optional<std::string> codeDevice;
  bool operator==(const SyncPasskeyInfo&) const = default;

  static SyncPasskeyInfo fromJSON(const nlohmann::json& json);
};

struct SyncPasskeyList {
  std::vector<SyncPasskeyInfo> passkeys;
  // The passkey this device signed in with; none after a recovery.
  std::optional<std::string> signedInWith;
  bool operator==(const SyncPasskeyList&) const = default;
};

}  // namespace kivo
