#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "attachments/attachment_files.h"
#include "attachments/attachment_source_guard.h"
#include "crypto/crypto_envelope.h"
#include "crypto/note_privacy_error.h"
#include "crypto/symmetric_key.h"
#include "db/connection.h"
#include "db/note.h"
#include "db/note_privacy.h"
#include "db/snapshot_writing.h"
#include "privacy/locked_note_payload.h"
#include "store/browser_recovery_result.h"
#include "store/journal_recovery_generation.h"
#include "store/note_session_store.h"
#include "store/note_store.h"

namespace kivo {

// The unlocked notes: the vault key and the envelope it came from, shared by every holder
// (sessions of locked notes, journal recovery, sync). `revoke` drops the key for all of them at
// once. Key and envelope each sit under their own lock; the key lock is held across whole
// operations, so operations of one access run one at a time and `revoke` waits for a running
// one. Lock order: key, then envelope. The key lock is not re-entrant: code running under it
// never calls back into a key-holding operation of the same access.
//
// While unlocked, a locked note is edited through the access as its session store: every text
// write reseals the note's whole payload at the stored revision; the row keeps only title, title
// key, dates, place, flags and revision, and the tags stay indexed in the clear. Every operation
// that takes the key fails with accessRevoked once the key is gone, before reading anything.
class LockedNoteAccess final : public NoteSessionStore, public SnapshotWriting {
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

  // ---- the note session's store

  // The note with its readable text: a locked note's text comes from its payload.
  std::optional<Note> note(const std::string& noteId) const override;
  // updateLockedText in one store write; the returned note carries the plain text.
  Note commitText(const std::string& noteId, const std::string& text, std::int64_t baseRevision,
                  Timestamp date) const override;
  // A new locked note holding `text` that keeps the source's creation date, place and pins,
  // with its own copies of the source's attachment files.
  Note conflictCopy(const std::string& noteId, const std::string& text,
                    Timestamp date) const override;
  // Text an editor page recovered, kept in a new locked note (never in the note itself; see
  // recoverText). FileOperationError fileWriteNoPermission when the note is no longer locked.
  BrowserRecoveryResult saveRecoveredText(const std::string& noteId, const std::string& text,
                                          std::int64_t baseRevision, Timestamp date) const override;
  // The same for the text of a session whose locked note was deleted: an unlocked note of that
  // id is no obstacle.
  BrowserRecoveryResult saveOrphanedText(const std::string& noteId, const std::string& text,
                                         std::int64_t baseRevision, Timestamp date) const;
  // A new locked note holding `text` in the notes list, created at `date`, with copies of the
  // source's attachment files; no pins or import links.
  Note copyNote(const std::string& noteId, const std::string& text, Timestamp date) const;

  // Inside the caller's write: seals `text` (line endings normalised) as the note's new
  // payload, keeping its attachments and giving newly linked names an identifier; title, title
  // key, modification date, tags and attachment rows follow. noteNotFound, cleanupPending,
  // revisionConflict (with the stored revision) and invalidPayload for a note no longer locked,
  // in that order; nothing is written then. Takes no lock.
  static Note updateLockedText(Connection& connection, const std::string& noteId,
                               const std::string& text, std::int64_t baseRevision, Timestamp date,
                               const SymmetricKey& key);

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

  // ---- note history
  // The same operations as the note store's, serving sealed snapshots of locked notes; a note
  // that is not locked is served in plain form.

  // Newest first, every row with its preview; fails as a whole when one row does not open.
  std::vector<NoteSnapshot> snapshots(const std::string& noteId) const;
  std::string snapshotText(const std::string& snapshotId) const;
  // A sealed row for a locked note; nothing when the latest snapshot opens to the same text.
  std::optional<NoteSnapshot> writeSnapshot(const std::string& noteId, const std::string& text,
                                            Timestamp takenAt) const override;
  // A new locked note holding the snapshot's text, created now, with copies of the note's
  // attachment files; no pins or import links.
  Note restoreSnapshotAsCopy(const std::string& snapshotId, Timestamp now) const;
  // Writes the snapshot's text into the note at `expectedRevision`, first keeping the current
  // text as a sealed snapshot unless the latest one holds it.
  Note replaceWithSnapshot(const std::string& snapshotId, std::int64_t expectedRevision,
                           Timestamp now) const;

  // ---- attachments of a locked note
  // Files are chunked-cipher files named "<attachment id>.mch", each sealed with its own stored
  // name as context; the names the user sees live only in the payload. An add stages the
  // encrypted file, reseals the payload and raises the revision in one write, then installs the
  // file; the text and modification date stay. pendingAttachments while an earlier batch of the
  // note is not installed, also after an add whose batch could not be installed.

  // Adds `bytes` under the first free variant of the sanitized `filename`; returns that name.
  std::string addAttachmentData(std::string_view bytes, const std::string& filename,
                                const std::string& noteId) const;
  // The same for the contents of `file`, named by its last path component.
  std::string addAttachmentFile(const std::filesystem::path& file, const std::string& noteId) const;
  // Several attachments in one batch, each under a new identifier; returns their names in input
  // order. When `guard` is given, the note and the guarded attachment must still be as the caller
  // saw them (AttachmentSourceGuard::Failure changed; attachmentTooLarge over its limit). An
  // empty list returns at once, needing no key.
  std::vector<std::string> addAttachments(
      const std::vector<ImportedAttachment>& attachments, const std::string& noteId,
      const std::optional<AttachmentSourceGuard>& guard = std::nullopt) const;
  // The attachment named `filename` (compared by file-name key), decrypted into `destination`
  // through a temporary sibling. attachmentMissing when the payload or the folder lacks it.
  void decryptAttachmentToFile(const std::string& filename, const std::string& noteId,
                               const std::filesystem::path& destination) const;
  // Its plaintext size, from the file's size alone.
  std::uint64_t attachmentPlaintextSize(const std::string& filename,
                                        const std::string& noteId) const;
  // Its bytes; attachmentTooLarge, before anything is decrypted, when over `limit`.
  std::string decryptAttachmentData(const std::string& filename, const std::string& noteId,
                                    std::uint64_t limit) const;

  // ---- per-file steps of locking and removing a lock

  // The payload entry of a file being locked: (filename, "<its id>.mch").
  static std::pair<std::string, std::string> lockedFileName(const std::string& filename,
                                                            const LockedNotePayload::NameMap& ids);
  // Encrypts the plain file that `stored` was named for into `destination`.
  static void encryptPlainFile(const std::string& stored, const std::filesystem::path& destination,
                               const std::map<std::string, std::filesystem::path>& plainByStored,
                               const SymmetricKey& key);
  // Decrypts the payload's attachment `filename` from the locked folder listing into
  // `destination`; attachmentMissing when its file is not listed.
  static void decryptLockedFile(const std::string& filename,
                                const std::filesystem::path& destination,
                                const LockedNotePayload& payload,
                                const std::map<std::string, std::filesystem::path>& lockedFiles,
                                const SymmetricKey& key);

 private:
  // Runs `body(connection, staged)` in one store write. A batch the body staged is discarded when
  // the write fails, and handed back for installing when it committed.
  template <class F>
  auto stagedWrite(const AttachmentFiles& files, F&& body) const {
    std::optional<AttachmentFiles::Staged> staged;
    try {
      auto result = store_.write([&](Connection& c) { return body(c, staged); });
      return std::pair{std::move(result), std::move(staged)};
    } catch (...) {
      if (staged) files.discard(*staged);
      throw;
    }
  }
  // The copy of a locked note under a new id, inside the caller's write; the batch of re-encrypted
  // attachment files lands in `staged`. A picture whose file is not here is named without one.
  static Note createLockedCopy(Connection& connection, const std::string& sourceId,
                               const std::string& text, const SymmetricKey& key,
                               const std::string& copyId, Timestamp date, bool keepPlacement,
                               const NotePrivacy& privacy, const AttachmentFiles& files,
                               std::optional<AttachmentFiles::Staged>& staged);
  Note copy(const std::string& noteId, const std::string& text, Timestamp date,
            bool keepPlacement) const;
  BrowserRecoveryResult recover(const std::string& noteId, const std::string& text,
                                std::int64_t baseRevision, Timestamp date,
                                const JournalRecoveryContext* context, bool tolerateUnlocked) const;
  // One file to add: the name asked for, and what encrypts its contents into a staged file
  // (destination, key, stored name as context).
  struct NewAttachment {
    std::string requested;
    std::function<void(const std::filesystem::path&, const SymmetricKey&, const std::string&)>
        write;
  };
  // The single and the several adds: each file under the first free variant of its sanitized
  // name; a single add takes over the identifier the text already gave that name.
  std::vector<std::string> add(std::vector<NewAttachment> attachments, const std::string& noteId,
                               const std::optional<AttachmentSourceGuard>& guard,
                               bool reuseLinkedIds) const;
  struct Located {
    std::filesystem::path url;
    std::string stored;
    // Keeps `url`, which reaches the file through it, valid.
    std::shared_ptr<const FolderHandle> folder;
  };
  Located locate(const std::string& filename, const std::string& noteId,
                 const SymmetricKey& key) const;

  NoteStore store_;
  mutable std::mutex keyMutex_;
  std::optional<SymmetricKey> key_;
  mutable std::mutex envelopeMutex_;
  std::optional<CryptoEnvelope> envelopeAtUnlock_;
};

}  // namespace kivo
