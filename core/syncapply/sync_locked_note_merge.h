#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/symmetric_key.h"
#include "privacy/locked_note_payload.h"
#include "sync/sync_payloads.h"
#include "syncapply/sync_note_merge.h"

namespace kivo {

// Locked notes once the notes key is at hand: their sealed bodies opened, merged by the
// ordinary note merge and sealed again, and their conflict copies. Pure: nothing is read or
// written; errors of the parts called pass through.
struct SyncLockedNoteMerge {
  SyncLockedNoteMerge() = delete;

  // The readable view of a locked note (its body's text and attachment ids and names, not
  // locked, nothing sealed) with the body itself.
  struct Opened {
    SyncNotePayload note;
    LockedNotePayload body;
  };

  // NotePrivacyError invalidPayload for a body that breaks the locked-note rules.
  static Opened open(const SyncNotePayload& payload, const SymmetricKey& key);

  static SyncNoteMergeResult merge(const std::optional<SyncNotePayload>& base,
                                   const std::optional<SyncNotePayload>& local,
                                   const std::optional<SyncNotePayload>& remote,
                                   const std::string& noteId, const std::string& mutationId,
                                   std::int64_t remoteRevision, const SymmetricKey& key);

  // A lock on one side, base open or none, against an open edit on the other: the texts merged
  // (with no base, only where they are one) and sealed as the locked note, naming as sealed the
  // files an edit here added (the write seals them); else, the lock having come from the other
  // side, the locked version kept as the note and the edit here as a locked copy. None where
  // neither holds (the lock here keeps its note and the materializer locks the open edit's
  // copy).
  static std::optional<SyncNoteMergeResult> lockMeetsOpenEdit(
      const std::optional<SyncNotePayload>& base, const std::optional<SyncNotePayload>& local,
      const std::optional<SyncNotePayload>& remote, const std::string& noteId,
      const std::string& mutationId, std::int64_t remoteRevision, const SymmetricKey& key);

  // An open edit here, kept over the deletion of a version the other side had locked, sealed
  // as the locked note the lock would have made of it, naming as sealed the files it holds here
  // (the write seals them); a locked one as it is. SyncQueueError snapshotUnavailable for a
  // picture whose name is not known.
  static SyncNotePayload sealedOpenEdit(const SyncNotePayload& local, const SymmetricKey& key);

  // An unlock, base locked, against an edit inside the lock on the other side (or a second
  // unlock): the lock being a field like the others, the unlock holds and the texts merge into
  // the open note, which lets go a picture only the locked edit lists and the merged text does
  // not link. Where they do not merge, or the locked edit brings linked pictures no open version
  // holds, the open version is the note and the locked edit a locked copy. None where that
  // copy would need files held here only sealed, or both sides unlocked and do not merge: the
  // note here is kept and the other side's open version beside it, open.
  static std::optional<SyncNoteMergeResult> unlockMeetsLockedEdit(
      const std::optional<SyncNotePayload>& base, const std::optional<SyncNotePayload>& local,
      const std::optional<SyncNotePayload>& remote, const std::string& noteId,
      const std::string& mutationId, std::int64_t remoteRevision, const SymmetricKey& key);

  // Always a conflict: the local version with the record, the remote one under the copy's
  // identifier with its body re-sealed for it and naming the copied attachments.
  static SyncNoteMergeResult conflictCopy(const std::optional<SyncNotePayload>& local,
                                          const std::optional<SyncNotePayload>& remote,
                                          const std::string& originalNoteId,
                                          const std::string& rejectedMutationId,
                                          std::int64_t remoteRevision, const SymmetricKey& key);

  // A new locked note headed "# Attachment conflict" that links a copy of the attachment.
  static SyncNotePayload attachmentConflict(const SyncNotePayload& lockedNote,
                                            const std::string& attachmentId,
                                            const std::string& newNoteId,
                                            const SyncConflictInfo& conflict,
                                            const SymmetricKey& key);

  // The identifier of an attachment's copy inside the note `holderNoteId`.
  static std::string copiedAttachmentID(const std::string& attachmentId,
                                        const std::string& holderNoteId);
};

// Conflict copies of note payloads, and whether two attachments describe one stored file.
struct SyncConflictCopies {
  SyncConflictCopies() = delete;

  static constexpr std::string_view kLockedTitle = "Locked note";

  // A conflict with no local payload and the copy as remote copy; with a key the copy is
  // locked. NotePrivacyError accessRevoked for a locked payload without a key.
  static SyncNoteMergeResult conflictCopy(const SyncNotePayload& payload,
                                          const std::string& originalNoteId,
                                          const std::string& rejectedMutationId,
                                          std::int64_t remoteRevision,
                                          const std::optional<SymmetricKey>& key,
                                          const std::map<std::string, std::string>& fallbackNames);
  // The payload sealed as a locked copy titled "Locked note"; SyncQueueError
  // snapshotUnavailable unless every attachment's name is known.
  static SyncNotePayload lockedConflictCopy(
      const SyncNotePayload& payload, const SymmetricKey& key,
      const std::map<std::string, std::string>& fallbackNames);
  static bool sameStoredFile(const SyncAttachmentPayload& payload,
                             const std::optional<SyncRemoteValue>& value);
};

}  // namespace kivo
