#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/symmetric_key.h"
#include "syncwire/sync_wire.h"

namespace kivo {

// The first byte of every sealed plaintext.
enum class SealedPayloadKind : std::uint8_t { live = 1, deleted = 2 };
// nullopt for any other byte.
std::optional<SealedPayloadKind> sealedPayloadKind(std::uint8_t byte) noexcept;

// What a sealed payload holds: the entity's payload bytes, or the time it was deleted.
struct OpenedPayload {
  struct Live {
    std::string bytes;
    bool operator==(const Live&) const = default;
  };
  struct Deleted {
    std::int64_t atMillis = 0;
    bool operator==(const Deleted&) const = default;
  };
  std::variant<Live, Deleted> value;
  bool operator==(const OpenedPayload&) const = default;
};

// Seals entity payloads under the account's vault key, bound to the account, the entity type and
// the entity id, so a payload cannot be moved to another entity or account unnoticed. A value:
// copied freely and used from any thread at once.
//
// Errors: SyncProtocolError (responseTooLarge, invalidIdentifier, invalidPayload,
// unsupportedVersion) and CryptoError from the note cipher (tampered, malformed), unchanged.
class CloudPayloadSealer {
 public:
  static constexpr std::size_t maxPayloadBytes = 4'194'304;

  // The deletion marker's JSON field.
  struct Stamp {
    std::int64_t at = 0;
    bool operator==(const Stamp&) const = default;
  };

  CloudPayloadSealer(std::string accountID, SymmetricKey vaultKey)
      : accountID_(std::move(accountID)), vaultKey_(std::move(vaultKey)) {}

  const std::string& accountID() const noexcept { return accountID_; }
  const SymmetricKey& vaultKey() const noexcept { return vaultKey_; }

  // responseTooLarge above maxPayloadBytes before anything else is looked at.
  std::string seal(std::string_view payload, SyncEntityType type, std::string_view entityID) const;
  std::string sealDeletion(std::int64_t atMillis, SyncEntityType type,
                           std::string_view entityID) const;
  // The same as sealDeletion.
  std::string sealTombstone(std::int64_t atMillis, SyncEntityType type,
                            std::string_view entityID) const {
    return sealDeletion(atMillis, type, entityID);
  }
  OpenedPayload open(std::string_view sealed, SyncEntityType type, std::string_view entityID) const;
  std::string associatedData(SyncEntityType type, std::string_view entityID) const;

  // {"at":<ms>}: compact, no spaces.
  static std::string deletionStamp(std::int64_t atMillis);
  // Notes and attachments keep their local ids; the other types are "m-" and the HMAC-SHA-256 of
  // their natural key under `key`, so two devices of one account meet on the same record
  // without the key ever travelling in clear.
  static std::string semanticID(SyncEntityType type, std::string_view naturalKey,
                                const SymmetricKey& key);

 private:
  std::string sealPlaintext(const std::string& plaintext, SyncEntityType type,
                            std::string_view entityID) const;

  std::string accountID_;
  SymmetricKey vaultKey_;
};

// 16 random bytes as base64url without padding: 22 characters.
std::string newIncarnationID();

}  // namespace kivo
