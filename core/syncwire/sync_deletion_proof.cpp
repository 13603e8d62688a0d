#include "syncwire/sync_deletion_proof.h"

#include "crypto/note_cipher.h"
#include "syncwire/sync_wire.h"

namespace kivo {

std::string SyncDeletionProof::plaintext(std::int64_t parentRevision, bool locked) {
  nlohmann::json proof = {{"deleted", true}, {"parentRevision", parentRevision}};
  // Left out unless true: a deletion of an open version reads as it always did.
  if (locked) proof["locked"] = true;
  return makeSyncJSONEncoder().encode(proof);
}

std::string SyncDeletionProof::seal(std::string_view accountId, SyncEntityType type,
                                    std::string_view entityId, std::int64_t parentRevision,
                                    const SymmetricKey& vaultKey, bool locked) {
  return SyncWire::base64URLEncode(NoteCipher::seal(plaintext(parentRevision, locked), vaultKey,
                                                    SyncWire::associatedData(accountId, type,
                                                                             entityId)));
}

bool SyncDeletionProof::checkPlaintext(std::string_view text, std::int64_t parentRevision) {
  const nlohmann::json proof = parseSyncJSON(text);
  const bool locked = proof.is_object() && proof.contains("locked");
  if (!proof.is_object() || proof.size() != (locked ? 3U : 2U) ||
      (locked && proof["locked"] != true) || !proof.contains("deleted") ||
      proof["deleted"] != true || !proof.contains("parentRevision") ||
      !proof["parentRevision"].is_number_integer())
    throw SyncProtocolError::invalidPayload("a deletion proof is not one");
  const nlohmann::json& sealed = proof["parentRevision"];
  const bool same = sealed.is_number_unsigned()
                        ? parentRevision >= 0 && sealed.get<std::uint64_t>() ==
                                                     static_cast<std::uint64_t>(parentRevision)
                        : sealed.get<std::int64_t>() == parentRevision;
  if (!same) throw SyncProtocolError::staleRevision();
  return locked;
}

bool SyncDeletionProof::verify(const SyncMutation& tombstone, std::string_view accountId,
                               const SymmetricKey& vaultKey) {
  if (!tombstone.tombstone || !tombstone.ciphertext)
    throw SyncProtocolError::invalidPayload("a deletion without proof");
  const std::string opened = NoteCipher::open(
      SyncWire::base64URLDecode(*tombstone.ciphertext), vaultKey,
      SyncWire::associatedData(accountId, tombstone.entityType, tombstone.entityId));
  return checkPlaintext(opened, tombstone.parentRevision);
}

}  // namespace kivo
