#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "crypto/crypto_envelope.h"
#include "crypto/note_privacy_error.h"
#include "crypto/symmetric_key.h"
#include "db/connection.h"
#include "db/note.h"
#include "store/browser_recovery_result.h"
#include "store/journal_recovery_generation.h"
#include "store/note_store.h"

namespace kivo {

// The unlocked notes: the vault key and the envelope it came from, shared by every holder
// (sessions of locked notes, journal recovery, sync). `revoke` drops the key for all of them at
// once. Key and envelope each sit under their own lock; the key lock is held across whole
// operations, so operations of one access run one at a time and `revoke` waits for a running
// one. Lock order: key, then envelope. The key lock is not re-entrant: code running under it
// never calls back into a key-holding operation of the same access.
class LockedNoteAccess {
 public:
  LockedNoteAccess(NoteStore store, SymmetricKey key, CryptoEnvelope envelope);
  LockedNoteAccess(const LockedNoteAccess&) = delete;
  LockedNoteAccess& operator=(const LockedNoteAccess&) = delete;

  const NoteStore& store() const noexcept { return store_; }

  // A copy of the key; accessRevoked once revoked.
  SymmetricKey requireKey() const;
  void revoke();
  bool isRevoked() const;

  // Runs `body` with a copy of the key while holding the key lock; accessRevoked once revoked.
  template <class F>
  auto withKey(F&& body) const {
    std::lock_guard lock(keyMutex_);
    if (!key_) throw NotePrivacyError(NotePrivacyError::Kind::accessRevoked);
    const SymmetricKey key = *key_;
    return body(key);
  }

  // Inside a database read: accessRevoked unless the stored envelope is the one this access
  // was opened with (or refreshed to).
  void requireCurrentEnvelope(Connection& connection) const;
  // accessRevoked unless `folder` is this library's journal folder and the access is still
  // valid against the stored envelope.
  void validateJournalDirectory(const std::filesystem::path& folder) const;
  // Adopts the stored envelope after a password change, when `password` opens it to this very
  // key; accessRevoked (envelope kept) when it wraps another key.
  void refreshEnvelope(const std::string& password);

  // The note with its readable text: a locked note's text comes from its payload.
  std::optional<Note> note(const std::string& noteId) const;

  // Seals the note's text and attachment names into its payload, encrypts its attachment files
  // and drops its search data in one transaction, then installs the files and finishes the
  // transition. An already locked note is left as it is.
  void lockNote(const std::string& noteId) const;
  // The reverse; attachmentMissing when an encrypted file of the payload is gone.
  void removeLock(const std::string& noteId) const;

  // Inside the caller's write: a new locked note `noteId` whose payload seals `text` with
  // `key`, its title and tags parsed from the text. Takes no lock; errors pass through.
  static Note createLockedNote(Connection& connection, const std::string& noteId,
                               const std::string& text, const SymmetricKey& key);
  // Text recovered from the journal of a note whose row is missing, stored as a locked note
  // whose id is derived from the note id, the revision, the text and the key (successive
  // generations under `context`), so a repeated recovery finds its note again. accessRevoked
  // when the key or the envelope seen at unlock is gone; FileOperationError
  // fileWriteNoPermission for an existing unlocked note, fileWriteFileExists when no id is
  // free, fileWriteUnknown when the result does not read back as written.
  BrowserRecoveryResult recoverText(const std::string& noteId, const std::string& text,
                                    std::int64_t baseRevision, Timestamp date,
                                    const JournalRecoveryContext& context) const;

 private:
  NoteStore store_;
  mutable std::mutex keyMutex_;
  std::optional<SymmetricKey> key_;
  mutable std::mutex envelopeMutex_;
  std::optional<CryptoEnvelope> envelopeAtUnlock_;
};

}  // namespace kivo
