#include "backup/library_backup.h"

#include <cstdint>

#include "crypto/note_privacy_error.h"

namespace kivo {

bool LibraryBackup::holdsNotePlaintext(const std::string& noteId) const {
  return database.read([&](Connection& c) {
    return c.selectOne<std::int64_t>(
                "SELECT EXISTS(SELECT 1 FROM backup_catalog WHERE EXISTS(SELECT 1 FROM "
                "json_each(plaintextNoteIds) WHERE value=?))",
                noteId)
               .value_or(0) == 1;
  });
}

void LibraryBackup::purgeNotePlaintext(const std::string& noteId) const {
  if (holdsNotePlaintext(noteId)) throw NotePrivacyError::cleanupPending();
}

}  // namespace kivo
