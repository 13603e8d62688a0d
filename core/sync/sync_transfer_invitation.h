#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "foundation/timestamp.h"

namespace kivo {

// A new device's request for the account keys as others see it: which account and transfer,
// which X25519 key receives the keys, and until when. It travels in the service's list of
// pending requests or as a pairing code the user carries to the other device.
struct SyncTransferInvitation {
  static constexpr std::string_view kScheme = "morvelin";
  static constexpr std::string_view kHost = "pair";
  static constexpr std::size_t kMaxCodeBytes = 8192;
  static constexpr std::size_t kMaxJSONBytes = 4096;

  std::int64_t version = 1;
  std::string accountId;
  std::string transferId;
  std::string publicKey;       // base64url of the receiving device's X25519 public key
  std::int64_t expiresAt = 0;  // milliseconds since 1970

  bool operator==(const SyncTransferInvitation&) const = default;

  Timestamp expirationDate() const noexcept;

  // Both identifiers (SyncProtocolError invalidIdentifier), version 1 (invalidPayload), a
  // canonical base64url key (invalidEncoding) of 32 bytes (invalidPayload), then the validity
  // window of transfers (AccountKeyError expiredTransfer).
  void validate(Timestamp now) const;

  // "morvelin://pair?origin=" + the origin, percent-encoded where a query needs it,
  // + "&invitation=" + base64url of the invitation's compact JSON with sorted keys. An invalid
  // or expired invitation gives no code: validate's error.
  std::string pairingCode(std::string_view origin, Timestamp now) const;

  // The valid invitation of a pairing code made for `expectedOrigin`. Anything but that form is
  // SyncProtocolError invalidPayload; a value that is not canonical base64url invalidEncoding;
  // bytes that are no invitation's JSON SyncDecodingError; then validate's errors.
  static SyncTransferInvitation parse(std::string_view code, std::string_view expectedOrigin,
                                      Timestamp now);

  // The five members, all required when reading (SyncDecodingError).
  nlohmann::json toJSON() const;
  static SyncTransferInvitation fromJSON(const nlohmann::json& json);
};

// One entry of the service's list of pending transfer requests.
struct SyncPendingTransferRequest {
  std::string transferId;
  std::string accountId;
  std::string publicKey;
  std::int64_t expiresAt = 0;
  std::string deviceID;  // the device that started the transfer; "deviceId" in JSON

  bool operator==(const SyncPendingTransferRequest&) const = default;

  SyncTransferInvitation invitation() const;
  static SyncPendingTransferRequest fromInvitation(const SyncTransferInvitation& invitation,
                                                   std::string deviceID);

  // The five members, all required when reading (SyncDecodingError).
  nlohmann::json toJSON() const;
  static SyncPendingTransferRequest fromJSON(const nlohmann::json& json);
};

}  // namespace kivo
