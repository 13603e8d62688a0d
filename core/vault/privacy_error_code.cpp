/*
 * Reduces an error to a short code by finding its type and then its kind; the message of the error
 * never becomes part of the code. Exceptions that are held by pointer are thrown again and take
 * the same path. The codes are more than log text: the vault compares some of them, such as
 * "cleanupPending" and "cancelled", to choose its next step, so renaming one can change behaviour.
 */
#include "vault/privacy_error_code.h"

#include "crypto/crypto_error.h"
#include "crypto/note_privacy_error.h"
#include "db/store_error.h"
#include "foundation/error.h"
#include "vault/note_lock_change_error.h"
#include "vault/vault_key_cache.h"

namespace kivo {

namespace {

std::string codeOf(NotePrivacyError::Kind kind) {
  using Kind = NotePrivacyError::Kind;
  switch (kind) {
    case Kind::attachmentMissing:
      return "attachmentMissing";
    case Kind::passwordAlreadySet:
      return "passwordAlreadySet";
    case Kind::passwordNotSet:
      return "passwordNotSet";
    case Kind::accessRevoked:
      return "accessRevoked";
    case Kind::pendingEdits:
      return "pendingEdits";
    case Kind::pendingAttachments:
      return "pendingAttachments";
    case Kind::cleanupPending:
      return "cleanupPending";
    case Kind::invalidPayload:
      return "invalidPayload";
    case Kind::attachmentTooLarge:
      return "attachmentTooLarge";
  }
  // Serves only values outside the enumerators. The switch has no default, so compilers can point
  // out a kind without a code.
  return "other";
}

std::string codeOf(const VaultKeyCacheError& error) {
  using Kind = VaultKeyCacheError::Kind;
  switch (error.kind()) {
    case Kind::failed:
      // The one code here with a variable part: a status of 5 gives "cacheStatus5".
      return "cacheStatus" + std::to_string(error.status());
    case Kind::cancelled:
      // The prefix keeps a cancelled keyring read apart from plain "cancelled", which the vault
      // takes for a cleanup that has to wait.
      return "cacheCancelled";
    case Kind::corrupt:
      return "cacheCorrupt";
    case Kind::unavailableNow:
      return "cacheUnavailableNow";
    case Kind::notRemoved:
      return "cacheNotRemoved";
  }
  return "other";
}

std::string codeOf(StoreError::Kind kind) {
  using Kind = StoreError::Kind;
  switch (kind) {
    case Kind::revisionConflict:
      return "revisionConflict";
    case Kind::noteNotFound:
      return "noteNotFound";
    case Kind::noteLocked:
      return "noteLocked";
    case Kind::tagNotFound:
      return "tagNotFound";
    case Kind::noteNotTagged:
      return "noteNotTagged";
    case Kind::invalidTag:
      return "invalidTag";
    case Kind::tagNotRoot:
      return "tagNotRoot";
    case Kind::tagIntoOwnSubtree:
      return "tagIntoOwnSubtree";
    case Kind::reservedTagName:
      return "reservedTagName";
    case Kind::externalRefTombstoned:
      return "externalRefTombstoned";
    // A case of this platform's store outside the log vocabulary.
    case Kind::invalidNoteId:
      return "other";
  }
  return "other";
}

std::string codeOf(NoteLockChangeError::Kind kind) {
  using Kind = NoteLockChangeError::Kind;
  switch (kind) {
    case Kind::notFound:
      // Differs from the store's "noteNotFound", so a log shows which of the two errors it was.
      return "lockNoteNotFound";
    case Kind::alreadyLocked:
      return "alreadyLocked";
    case Kind::notLocked:
      return "notLocked";
    case Kind::inTrash:
      return "inTrash";
    case Kind::unsavedText:
      return "unsavedText";
  }
  return "other";
}

}  // namespace

std::string privacyErrorCode(const std::exception& error) {
  // A pointer cast gives null for a foreign type, so the first match decides and the rest are
  // skipped. A std::runtime_error, for example, falls through to "other".
  if (auto* e = dynamic_cast<const NotePrivacyError*>(&error)) return codeOf(e->kind());
  if (auto* e = dynamic_cast<const CryptoError*>(&error)) return CryptoError::code(e->kind());
  if (auto* e = dynamic_cast<const VaultKeyCacheError*>(&error)) return codeOf(*e);
  if (auto* e = dynamic_cast<const StoreError*>(&error)) return codeOf(e->kind());
  if (auto* e = dynamic_cast<const NoteLockChangeError*>(&error)) return codeOf(e->kind());
  if (dynamic_cast<const Cancelled*>(&error)) return "cancelled";
  return "other";
}

std::string privacyErrorCode(const std::exception_ptr& error) {
  // std::rethrow_exception must not be given a null pointer, so that case is answered first.
  if (!error) return "other";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return privacyErrorCode(e);
  } catch (...) {
    // Catches thrown values that do not derive from std::exception, so they do not escape to the
    // caller.
    return "other";
  }
}

}  // namespace kivo
