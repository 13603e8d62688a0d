#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/symmetric_key.h"
#include "syncwire/sync_protocol.h"

namespace kivo {

// What a tombstone carries as its ciphertext: the deletion sealed with the vault key under the
// entity's associated data, naming the revision it was made on. Only a holder of the account's
// keys can make one, and one made for an entity or revision opens for no other, so the service
// can neither make a deletion up nor move one.
struct SyncDeletionProof {
  SyncDeletionProof() = delete;

  // The sealed proof's plaintext: {"deleted":true,"parentRevision":<revision>} as the sync JSON
  // encoder writes it, with "locked":true besides for a note whose version it deletes was
  // locked, so that an open edit that brings the note back comes back locked.
  static std::string plaintext(std::int64_t parentRevision, bool locked = false);
  // The base64url text a tombstone of the entity on `parentRevision` carries.
  static std::string seal(std::string_view accountId, SyncEntityType type,
                          std::string_view entityId, std::int64_t parentRevision,
                          const SymmetricKey& vaultKey, bool locked = false);
  // Checks an opened proof against the revision its tombstone came under and tells whether it
  // deletes a locked version: invalidPayload for anything but the two keys with a true
  // "deleted" (and a true "locked" besides), staleRevision for another revision.
  static bool checkPlaintext(std::string_view plaintext, std::int64_t parentRevision);
  // The tombstone's proof opened and checked, whether it deletes a locked version:
  // invalidPayload for a tombstone without one (made before deletions carried proofs, or by a
  // device without the keys), CryptoError for a proof sealed for another account, entity or
  // key, then checkPlaintext's errors.
  static bool verify(const SyncMutation& tombstone, std::string_view accountId,
                     const SymmetricKey& vaultKey);
};

}  // namespace kivo
