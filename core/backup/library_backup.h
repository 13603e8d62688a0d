#pragma once

#include <string>

#include "db/app_database.h"
#include "foundation/app_paths.h"

namespace kivo {

// The library's dated backups in the folder "Backups", catalogued in backup_catalog with the
// ids of the notes whose plain text each one holds.
struct LibraryBackup {
  AppDatabase database;
  AppPaths paths;

  // Whether a catalogued backup holds the note's plain text.
  bool holdsNotePlaintext(const std::string& noteId) const;

  // Called once the note is locked: no catalogued backup may keep its plain text. Replacing
  // such backups is not built yet, so while one exists this throws
  // NotePrivacyError::cleanupPending and the caller keeps its pending work for a later run.
  void purgeNotePlaintext(const std::string& noteId) const;
};

}  // namespace kivo
