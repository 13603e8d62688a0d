#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/timestamp.h"

namespace kivo {

// One portable backup the library keeps in its "Backups" folder.
struct LocalLibraryBackup {
  std::string id;  // its catalogue row
  Timestamp createdAt;
  std::filesystem::path url;
  bool operator==(const LocalLibraryBackup&) const = default;
};

// The library's own backups in the folder "Backups": daily database snapshots, dated and safety
// portable backups, catalogued in backup_catalog with the ids of the notes whose plain text
// each one holds. Portable packages are written and read a layer above (BackupPackage).
struct LibraryBackup {
  AppDatabase database;
  AppPaths paths;

  static constexpr std::size_t snapshotsKept = 7;
  static constexpr std::size_t safetyBackupsKept = 3;

  // Whether a catalogued backup holds the note's plain text.
  bool holdsNotePlaintext(const std::string& noteId) const;

  // Called once the note is locked: no catalogued backup may keep its plain text. Replacing
  // such backups happens above the privacy layer (BackupPackage::replacePlaintextBackups), so
  // while one exists this throws NotePrivacyError::cleanupPending and the caller keeps its
  // pending work for a later run.
  void purgeNotePlaintext(const std::string& noteId) const;

  // A checked copy of the library database as "morvelin-<UUIDv7>.sqlite" (mode 0600 from the
  // start), catalogued, keeping the newest seven; nullopt when the newest snapshot is less than
  // a day older than `now`. Copies one snapshot of a reader, then takes the writer only to
  // catalogue the copy. `onStep` runs after every 256 copied pages; `stop` is checked there and
  // while the copy is checked (Cancelled, no file left).
  std::optional<std::filesystem::path> createDailyDatabaseSnapshot(
      Timestamp now, std::stop_token stop = {},
      const std::function<void(const std::filesystem::path&)>& onStep = {}) const;

  // Catalogued portable backups whose files exist, newest first; invalidManifest when a row
  // names a file the library does not manage.
  std::vector<LocalLibraryBackup> localBackups() const;

  // After a safety backup committed: its row and file must exist (pendingFiles), and of the
  // safety backups only the newest three stay, apart from `keeping`.
  void recordSafetyBackup(Connection& c, const std::filesystem::path& backup,
                          const std::optional<std::filesystem::path>& keeping) const;
  static bool backupsHoldPlaintext(Connection& c, const std::string& noteId);
  // Inside a write: deletes every catalogued backup holding the note's plain text once the note
  // is locked and `freshBackup` is catalogued without it (pendingFiles otherwise).
  void removePlaintextCopies(Connection& c, const std::string& noteId,
                             const std::filesystem::path& freshBackup) const;
  // Removes staging folders, temporary archives and uncatalogued managed files.
  void cleanBackupsFolder(Connection& c) const;
  // cleanBackupsFolder in a write transaction of its own.
  void recoverAbandonedCopies() const;

  static bool isSafetyBackupName(std::string_view name) noexcept;
  static bool isManagedBackupName(std::string_view name) noexcept;
  // The file and its "-wal", "-shm" and "-journal" companions; the first failure is thrown.
  static void removeDatabaseFile(const std::filesystem::path& file);
};

}  // namespace kivo
