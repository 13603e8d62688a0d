#include "clouddb/cloud_payload_sealer.h"

#include <nlohmann/json.hpp>

#include "crypto/note_cipher.h"
#include "sync/sync_queue.h"

namespace kivo {

std::optional<SealedPayloadKind> sealedPayloadKind(std::uint8_t byte) noexcept {
  if (byte == static_cast<std::uint8_t>(SealedPayloadKind::live)) return SealedPayloadKind::live;
  if (byte == static_cast<std::uint8_t>(SealedPayloadKind::deleted))
    return SealedPayloadKind::deleted;
  return std::nullopt;
}

std::string CloudPayloadSealer::associatedData(SyncEntityType type,
                                               std::string_view entityID) const {
  return SyncWire::associatedData(accountID_, type, entityID);
}

std::string CloudPayloadSealer::sealPlaintext(const std::string& plaintext, SyncEntityType type,
                                              std::string_view entityID) const {
  return NoteCipher::seal(plaintext, vaultKey_, associatedData(type, entityID));
}

std::string CloudPayloadSealer::seal(std::string_view payload, SyncEntityType type,
                                     std::string_view entityID) const {
  // First of all, so an oversized payload costs no copy and no identifier check.
  if (payload.size() > maxPayloadBytes) throw SyncProtocolError::responseTooLarge();
  std::string plaintext;
  WipeOnExit wiped(plaintext);
  plaintext.reserve(payload.size() + 1);
  plaintext.push_back(static_cast<char>(SealedPayloadKind::live));
  plaintext.append(payload);
  return sealPlaintext(plaintext, type, entityID);
}

std::string CloudPayloadSealer::sealDeletion(std::int64_t atMillis, SyncEntityType type,
                                             std::string_view entityID) const {
  std::string plaintext(1, static_cast<char>(SealedPayloadKind::deleted));
  plaintext += deletionStamp(atMillis);
  return sealPlaintext(plaintext, type, entityID);
}

OpenedPayload CloudPayloadSealer::open(std::string_view sealed, SyncEntityType type,
                                       std::string_view entityID) const {
  const std::string context = associatedData(type, entityID);
  std::string plaintext = NoteCipher::open(sealed, vaultKey_, context);
  WipeOnExit wiped(plaintext);
  if (plaintext.empty()) throw SyncProtocolError::invalidPayload("an empty sealed payload");
  if (plaintext.size() > maxPayloadBytes + 1)
    throw SyncProtocolError::invalidPayload("a sealed payload above the limit");
  const std::string_view body = std::string_view(plaintext).substr(1);
  switch (sealedPayloadKind(static_cast<std::uint8_t>(plaintext[0]))
              .value_or(static_cast<SealedPayloadKind>(0))) {
    case SealedPayloadKind::live:
      return {OpenedPayload::Live{std::string(body)}};
    case SealedPayloadKind::deleted: {
      const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
      const nlohmann::json* at = nullptr;
      if (json.is_object())
        if (auto found = json.find("at"); found != json.end()) at = &*found;
      if (!at || !at->is_number_integer() ||
          (at->is_number_unsigned() &&
           at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        throw SyncProtocolError::invalidPayload("an unreadable deletion stamp");
      const std::int64_t millis = at->get<std::int64_t>();
      if (millis < 0) throw SyncProtocolError::invalidPayload("a deletion before 1970");
      return {OpenedPayload::Deleted{millis}};
    }
  }
  throw SyncProtocolError::unsupportedVersion();
}

std::string CloudPayloadSealer::deletionStamp(std::int64_t atMillis) {
  return "{\"at\":" + std::to_string(atMillis) + "}";
}

std::string CloudPayloadSealer::semanticID(SyncEntityType type, std::string_view naturalKey,
                                           const SymmetricKey& key) {
  if (type == SyncEntityType::note || type == SyncEntityType::attachment)
    return std::string(naturalKey);
  // One derivation for both sync backends, so their identities of an entity cannot drift apart.
  return SyncQueue::semanticIdentifier(key, type, naturalKey);
}

std::string newIncarnationID() { return SyncWire::base64URLEncode(randomBytes(16)); }

}  // namespace kivo
