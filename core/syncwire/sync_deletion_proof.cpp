#include "syncwire/sync_deletion_proof.h"

#include "crypto/note_cipher.h"
#include "syncwire/sync_wire.h"

namespace kivo {

std::string SyncDeletionProof::plaintext(std::int64_t parentRevision) {
  return makeSyncJSONEncoder().encode({{"deleted", true}, {"parentRevision", parentRevision}});
}

std::string SyncDeletionProof::seal(std::string_view accountId, SyncEntityType type,
                                    std::string_view entityId, std::int64_t parentRevision,
                                    const SymmetricKey& vaultKey) {
  return SyncWire::base64URLEncode(NoteCipher::seal(
      plaintext(parentRevision), vaultKey, SyncWire::associatedData(accountId, type, entityId)));
}

void SyncDeletionProof::checkPlaintext(std::string_view text, std::int64_t parentRevision) {
  const nlohmann::json proof = parseSyncJSON(text);
  if (!proof.is_object() || proof.size() != 2 || !proof.contains("deleted") ||
      proof["deleted"] != true || !proof.contains("parentRevision") ||
      !proof["parentRevision"].is_number_integer())
    throw SyncProtocolError::invalidPayload("a deletion proof is not one");
  const nlohmann::json& sealed = proof["parentRevision"];
  const bool same = sealed.is_number_unsigned()
                        ? parentRevision >= 0 && sealed.get<std::uint64_t>() ==
                                                     static_cast<std::uint64_t>(parentRevision)
                        : sealed.get<std::int64_t>() == parentRevision;
  if (!same) throw SyncProtocolError::staleRevision();
}

void SyncDeletionProof::verify(const SyncMutation& tombstone, std::string_view accountId,
                               const SymmetricKey& vaultKey) {
  if (!tombstone.tombstone || !tombstone.ciphertext)
    throw SyncProtocolError::invalidPayload("a deletion without proof");
  const std::string opened = NoteCipher::open(
      SyncWire::base64URLDecode(*tombstone.ciphertext), vaultKey,
      SyncWire::associatedData(accountId, tombstone.entityType, tombstone.entityId));
  checkPlaintext(opened, tombstone.parentRevision);
}

}  // namespace kivo
