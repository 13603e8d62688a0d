#include "backup/backup_error.h"

namespace kivo {

namespace {

const char* sentence(BackupError::Kind kind) {
  using K = BackupError::Kind;
  switch (kind) {
    case K::pendingEdits:
      return "Some edits have not been recovered or saved. Unlock the notes vault, or reopen and "
             "save the affected notes, then try again.";
    case K::pendingFiles:
      return "Attachment files are still being saved or recovered. Try again when they finish.";
    case K::invalidManifest:
      return "This backup is incomplete or has invalid contents. The library has not been "
             "replaced.";
    case K::checksumMismatch:
      return "The backup failed its integrity check. Choose another copy.";
    case K::missingAttachment:
      return "An attachment is missing or has a conflicting identifier. The backup cannot be "
             "used safely.";
    case K::unsupportedVersion:
      return "This backup was made with an unsupported format. Update Kivo Notes before "
             "restoring it.";
    case K::passwordsRequired:
      return "Enter the backup\xE2\x80\x99s note password and your current note password to merge "
             "locked notes.";
    case K::attachmentIdentityCollision:
      return "An attachment identifier is already used by another note. The restore was "
             "cancelled and your library was kept.";
    case K::restoreFilesPending:
      return "The notes were restored, but some attachment files still need recovery. Restart "
             "Kivo Notes to finish installing the saved files.";
    case K::inconsistentHistory:
      return "A note's saved history does not match its lock state, so no backup was made. Lock "
             "or unlock the note again, then try once more.";
  }
  return "The backup failed.";
}

}  // namespace

BackupError::BackupError(Kind kind) : Error(sentence(kind)), kind_(kind) {}

}  // namespace kivo
