#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backup/library_backup.h"
#include "backuppackage/backup_records.h"
#include "db/note.h"
#include "foundation/timestamp.h"
#include "sync/sync_wire.h"

namespace kivo {

// What a checked backup holds.
struct BackupSummary {
  Timestamp createdAt;
  std::int64_t noteCount = 0;
  std::int64_t lockedNoteCount = 0;
  std::int64_t trashedNoteCount = 0;
  std::int64_t archivedNoteCount = 0;
  std::int64_t attachmentCount = 0;         // records with a file, deleted ones included
  std::int64_t missingAttachmentCount = 0;  // records marked isMissing
  bool operator==(const BackupSummary&) const = default;
};

// What a note's record carries beyond its payload, attachments and editor state.
struct BackupNoteExtras {
  std::optional<std::string> captureSource;
  std::optional<std::int64_t> lastOpenedAt;
  std::optional<std::vector<BackupPing>> pings;
  std::optional<std::vector<BackupHide>> hides;
  std::optional<std::vector<BackupSnapshot>> snapshots;
};

// Portable backup packages: a ZIP of one TextBundle per note, "library.json" and a
// "manifest.json" with every file's size and SHA-256. Writing holds one immediate transaction
// on the library's writer, refuses while edits, attachment files or lock transitions are
// pending, reads the package back before zipping and leaves nothing behind on failure. Reading
// checks every rule of a complete package and changes nothing.
struct BackupPackage {
  LibraryBackup library;
  // Parent of the private "morvelin-verify-" folders.
  std::filesystem::path temporaryDirectory;
  // The time the package and its records are stamped with.
  std::function<Timestamp()> now = [] { return std::chrono::system_clock::now(); };

  BackupPackage(LibraryBackup library, std::filesystem::path temporaryDirectory);
  // In $XDG_RUNTIME_DIR, else $TMPDIR, else the system's temporary folder.
  explicit BackupPackage(LibraryBackup library);

  static constexpr std::string_view backupExtension = "kivonotes-backup";

  // Reading.
  // Unpacks into a fresh private folder, reads it and removes the folder on every path.
  BackupSummary inspect(const std::filesystem::path& file, std::stop_token stop = {}) const;
  static BackupSummary readPackage(const std::filesystem::path& folder, std::stop_token stop = {});
  static void unpack(const std::filesystem::path& file, const std::filesystem::path& destination,
                     std::stop_token stop = {});
  // A regular file of at most 64 MiB; invalidManifest otherwise.
  static std::string readPackageFile(const std::filesystem::path& file);
  static BackupManifest readManifest(const std::filesystem::path& folder);
  static std::vector<BackupFile> listPackageFiles(const std::filesystem::path& folder,
                                                  std::stop_token stop = {});
  static bool isValidHideKey(std::string_view key, std::string_view noteId,
                             const std::set<std::string>& pingIds);

  // Writing.
  // FileError (EINVAL) for a safety-backup name in "Backups"; otherwise writeBackupFile.
  void create(const std::filesystem::path& destination, std::stop_token stop = {}) const;
  // A dated backup "morvelin-<UUIDv7>.morvelin-backup" in "Backups"; returns its path.
  std::filesystem::path createRolling(std::stop_token stop = {}) const;
  // After the note was locked: replaces every catalogued backup holding its plain text.
  void replacePlaintextBackups(const std::string& noteId, std::stop_token stop = {}) const;
  void writeBackupFile(const std::filesystem::path& destination, bool lockingNote,
                       const std::optional<std::filesystem::path>& keeping,
                       std::stop_token stop = {}) const;
  void writePackage(Connection& c, const std::filesystem::path& staging,
                    const std::filesystem::path& destination, bool lockingNote,
                    const std::optional<std::filesystem::path>& keeping, bool& destinationWritten,
                    std::stop_token stop) const;
  void writeNoteBundle(const Note& note, const std::filesystem::path& staging, Connection& c,
                       const SyncJSONEncoder& encoder) const;
  BackupNoteExtras loadNoteExtras(const Note& note, Connection& c) const;
  std::optional<std::filesystem::path> attachmentFolder(const std::string& noteId) const;
  std::optional<std::filesystem::path> attachmentSource(const std::string& noteId,
                                                        const std::string& filename) const;
};

}  // namespace kivo
