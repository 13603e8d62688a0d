#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/crypto_envelope.h"
#include "crypto/note_privacy_error.h"
#include "crypto/symmetric_key.h"
#include "db/connection.h"
#include "foundation/filename_key.h"

namespace kivo {

class FolderHandle;

// A note's attachment files by name. Each path reaches its file through the note's folder,
// held open while `folder` lives, so a link swapped in for a folder on the way afterwards is
// never followed.
struct NoteAttachmentFiles {
  std::shared_ptr<const FolderHandle> folder;
  std::map<std::string, std::filesystem::path> files;
};

class Clock;
class LockedNoteAccess;
class NoteStore;

// The notes password of a library and the lock state changes of its notes. The guards that
// every writer of a note runs live here, with the database; everything that needs the note
// store is defined in the privacy layer above it (privacy/note_privacy.cpp).
//
// A lock or unlock commits the note's new state together with a privacy_transition row; the
// file work that no transaction covers (plain or encrypted attachment files, thumbnails, plain
// journals, old log frames, plain backups) is finished afterwards, by the same caller or by a
// later run, and the row is deleted last. While the row exists every other writer refuses the
// note.
class NotePrivacy {
 public:
  // Name of the advisory lock file in the library folder that serialises finishing.
  static constexpr const char* cleanupLockName = ".privacy-cleanup.lock";

  // ---- guards, inside the caller's transaction

  // Throws NotePrivacyError::cleanupPending while an interrupted lock or unlock of the note
  // is still to be completed. Changes nothing.
  static void requireNoPendingTransition(const std::string& noteId, Connection& connection);
  // The same, then pendingAttachments while an attachment batch of the note is recorded.
  static void requireNoPendingTransitionOrStaging(const std::string& noteId,
                                                  Connection& connection);
  // Records (or replaces) the note's transition: `filenames` are what its attachment folder
  // keeps once the transition is finished.
  static void recordTransition(const std::string& noteId, bool targetLocked,
                               std::vector<std::string> filenames, Connection& connection);

  // The comparison form of an attachment's name: NFC, lower-cased. Names with equal keys are the
  // same attachment.
  static std::string filenameKey(std::string_view name) { return FilenameKey::make(name); }

  // The stored envelope, or nothing without a password; a row that does not decode throws.
  static std::optional<CryptoEnvelope> storedEnvelope(Connection& connection);

  // Whether the library's notes password came by sync and no one has typed it here since, so
  // that nothing may call it the password "on this device". Sync records it as it brings an
  // envelope to a library that had none; setting, changing or unlocking with a typed password
  // forgets it.
  static bool passwordArrivedBySync(Connection& connection);
  static void recordPasswordArrivedBySync(Connection& connection);
  static void forgetPasswordArrivedBySync(Connection& connection);

  // What the user is told about locked notes that the current notes key does not open.
  static std::string unreadableNotesText(std::int64_t count);

  // ---- operations over the note store (privacy layer)

  explicit NotePrivacy(const NoteStore& store);

  const NoteStore& store() const noexcept { return *store_; }

  // Whether the library has a notes password; a stored envelope that does not decode throws.
  bool hasPassword() const;
  bool passwordArrivedBySync() const;
  std::optional<CryptoEnvelope> envelope() const;
  // A new vault key under `password`; passwordAlreadySet (nothing written) when one exists.
  std::shared_ptr<LockedNoteAccess> setPassword(const std::string& password) const;
  // Rewraps the same vault key under the new password. wrongPassword (CryptoError) and
  // passwordNotSet change nothing; accessRevoked when the envelope changed meanwhile.
  void changePassword(const std::string& oldPassword, const std::string& newPassword) const;
  // A password typed here: once it opens the envelope, the password is this device's own.
  std::shared_ptr<LockedNoteAccess> unlock(const std::string& password) const;
  // For a key kept elsewhere: the envelope must be the stored one and the key must open a
  // locked note, if there is one.
  std::shared_ptr<LockedNoteAccess> unlockWithKey(const SymmetricKey& key,
                                                  const CryptoEnvelope& envelope) const;
  // The same for a key from a place other processes can write: adopted only when it opens a
  // locked note. Without one nothing can vouch for the key, and the answer is nullptr.
  std::shared_ptr<LockedNoteAccess> unlockWithProvenKey(const SymmetricKey& key,
                                                        const CryptoEnvelope& envelope) const;

  // Finishes the note's pending transition, if any, under the cleanup lock. Throws
  // cleanupPending while it has to wait (the lock busy, a batch still staged, the log
  // checkpoint busy, a plain file still in a locked note's folder, a backup still holding the
  // plain text), pendingEdits for a journal still holding edits, invalidPayload for a row whose
  // note id is no plain file name; the row stays on every failure.
  void finishTransition(const std::string& noteId) const;
  // finishTransition for every row, in the order read; the first error stops the run.
  void finishPendingTransitions() const;
  // Up to five runs, waiting 0.2 s on the clock's continuous time after each cleanupPending;
  // any other error at once. Throws Cancelled when `stop` is requested before a run.
  void finishPendingTransitionsRetrying(Clock& clock, std::stop_token stop = {}) const;
  // The same for the one note: a writer that met its unfinished lock or unlock waits, so long,
  // for the process that committed it to finish it.
  void finishTransitionRetrying(const std::string& noteId, Clock& clock,
                                std::stop_token stop = {}) const;

  // ---- steps shared by locking and removing a lock

  // pendingEdits when the journal folder holds unreplayed or non-empty journal files of the note,
  // or of any note when none is named. FileError when the folder cannot be listed or an entry
  // examined.
  void requireNoPendingJournal(const std::optional<std::string>& noteId = std::nullopt) const;
  // Whether an entry of the journal folder holds bytes: anything but a folder, with a size.
  // FileError when it cannot be examined: a name that vanished since the listing is an error,
  // not an empty file.
  static bool holdsBytes(const std::filesystem::path& path);
  // The note's attachment files by name; invalidPayload for a linked folder or an entry that is
  // not a regular file.
  NoteAttachmentFiles attachmentFiles(const std::string& noteId) const;
  // The file-name keys of the attachments a note's text links that can have a row, as for an
  // open note: a path or a name of dots is no picture of it.
  static std::set<std::string> linkedAttachmentKeys(const std::string& text);
  // Whether a name of a locked note is still one of its pictures: its text links it (`linked`),
  // or its row (by `id`) or its file is here. One unlinked with neither was let go here with its
  // file: a row made for it again would be a deleted picture without a file, which no run could
  // send nor let go.
  static bool keepsLockedName(const std::set<std::string>& linked, const std::string& filename,
                              const std::string& id, bool fileHere, Connection& connection);
  // Writes the note's attachment rows in their locked form, named by stored name, deleted
  // unless the text links them, for the names it keeps (keepsLockedName, files among
  // `filesHere`). invalidPayload for an id owned by another note's row.
  static void reconcileLockedAttachmentRows(const std::string& text,
                                            const std::map<std::string, std::string>& attachmentIDs,
                                            const std::string& noteId, Connection& connection,
                                            const std::set<std::string>& filesHere = {});
  // Only the deletion marks of the locked note's rows among `attachmentIDs`, for a locked
  // version written by sync: deleted unless the text links them, as on the device that wrote
  // the text. True when a mark changed.
  static bool markUnlinkedLockedRows(const std::string& text,
                                     const std::map<std::string, std::string>& attachmentIDs,
                                     const std::string& noteId, Connection& connection);
  // The rows among them whose mark differs from what the text says, each with whether the text
  // links it; writes nothing.
  static std::vector<std::pair<std::string, bool>> lockedRowMarksToChange(
      const std::string& text, const std::map<std::string, std::string>& attachmentIDs,
      const std::string& noteId, Connection& connection);
  // Drops every row derived from the note's text and rebuilds both full-text indexes.
  static void purgeSearchData(const std::string& noteId, Connection& connection);

  // Test hook: runs at the named point of a lock, an unlock or a locked attachment add
  // ("afterCommit", "afterInstall") or of a finish ("beforeDelete"); throwing there stops the
  // operation as a crash would.
  using StepHook = void (*)(const char* step, const std::string& noteId);
  static void setStepHook(StepHook hook) noexcept;
  static void runStepHook(const char* step, const std::string& noteId);
  // Test seam: the wait between attempts on the cleanup lock (empty: real sleeps).
  static void setLockPause(std::function<void(std::chrono::milliseconds)> pause);

 private:
  // Checks the envelope and opens one locked note with the key; whether there was one.
  bool probeKey(const SymmetricKey& key, const CryptoEnvelope& envelope) const;
  void purgeLockedRemnants(const std::string& noteId) const;
  // wal_checkpoint(TRUNCATE); cleanupPending when it could not empty the log.
  void truncateLog() const;

  std::shared_ptr<const NoteStore> store_;
};

}  // namespace kivo
