#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "archive/portable_zip.h"
#include "archive/zip_index.h"
#include "attachments/attachment_files.h"
#include "backup/library_backup.h"
#include "backuppackage/backup_records.h"
#include "db/change_notifier.h"
#include "db/note.h"
#include "foundation/timestamp.h"
#include "syncwire/sync_wire.h"

namespace kivo {

class LockedWorkFolder;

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

enum class BackupRestoreMode { merge, replaceAll };

// What a successful restore did.
struct BackupRestoreResult {
  std::int64_t restored = 0;      // backup notes inserted
  std::int64_t keptExisting = 0;  // backup notes whose id the library already had (merge)
  std::optional<std::filesystem::path> safetyBackup;  // written before a replace-all restore
  bool operator==(const BackupRestoreResult&) const = default;
};

// What the restore's transaction hands back to the steps after the commit.
// The notes a restore brings, read one at a time inside its transaction so that none is held
// past its own turn: what is known of each beforehand is a few bits.
struct RestoreNotes {
  enum Flag : std::uint8_t { locked = 1, sealed = 2, hasFiles = 4 };
  std::vector<std::string> ids;                       // in the manifest's order
  std::vector<std::uint8_t> flags;                    // of each note, as flagsOf gives them
  std::function<BackupNoteRecord(std::size_t)> read;  // the record of note i, read anew
  // Called once note i has been read for the last time (its bundle may go).
  std::function<void(std::size_t)> done;

  static std::uint8_t flagsOf(const BackupNoteRecord& record);
  // Notes held by the caller (a few, or a test's own).
  static RestoreNotes of(const std::vector<BackupNoteRecord>& records);
};

struct RestoreProgress {
  // One per inserted note that has files to install, in order.
  std::vector<AttachmentFiles::Staged> stagedBatches;
  std::int64_t restored = 0;
  std::int64_t keptExisting = 0;
};

// Portable backup packages: a ZIP of one TextBundle per note, "library.json" and a
// "manifest.json" with every file's size and SHA-256. Writing holds one immediate transaction
// on the library's writer, refuses while edits, attachment files or lock transitions are
// pending, writes the package straight into the archive, reads the archive back before it is
// moved into place and leaves nothing behind on failure. Reading checks every rule of a
// complete package and changes nothing.
struct BackupPackage {
  LibraryBackup library;
  // Parent of the private "morvelin-verify-" and "morvelin-restore-" folders.
  std::filesystem::path temporaryDirectory;
  // The time the package and its records are stamped with.
  std::function<Timestamp()> now = [] { return std::chrono::system_clock::now(); };
  // Told once after a successful restore; the user's default channel unless replaced.
  std::shared_ptr<const ChangeNotifier> notifier;
  // Told as the read-back of a written archive begins; nothing unless a test waits there.
  std::function<void()> readingBack;
  // Told each step of putting a replace-all's restored library in place ("copied", "built",
  // "replacing", "replaced"); nothing unless a test waits there.
  std::function<void(std::string_view)> replacingStep;
  // Told as each restored note's staged files went into place, on the threads that move them;
  // nothing unless a test waits there.
  std::function<void()> noteFilesInstalled;
  // Told as each note a replace-all dropped has lost its files; nothing unless a test waits there.
  std::function<void()> droppedNoteFilesRemoved;

  BackupPackage(LibraryBackup library, std::filesystem::path temporaryDirectory);
  // In $XDG_RUNTIME_DIR, else $TMPDIR, else the system's temporary folder.
  explicit BackupPackage(LibraryBackup library);

  static constexpr std::string_view backupExtension = "kivonotes-backup";

  // Reading.
  // Every check of unpack and readPackage, read straight from the archive as a restore reads it:
  // nothing is written. "morvelin-verify-" folders that checks which unpacked left are removed.
  BackupSummary inspect(const std::filesystem::path& file, std::stop_token stop = {}) const;
  // Each of the folder's files is checked against the manifest's records as a walk meets it: the
  // folder's listing is never held beside them.
  static BackupSummary readPackage(const std::filesystem::path& folder, std::stop_token stop = {});
  // The same for a folder whose files (without "manifest.json") were just listed as `files` by
  // listPackageFiles in this process: they are not read and digested a second time.
  static BackupSummary readPackage(const std::filesystem::path& folder, std::stop_token stop,
                                   const std::vector<BackupFile>& files);
  // The same with the manifest already read (or just written, then checkWrittenManifest).
  // `eachNote` is handed every note's checked record in the manifest's order, once.
  static BackupSummary readPackage(
      const std::filesystem::path& folder, std::stop_token stop,
      const std::vector<BackupFile>& files, const BackupManifest& manifest,
      const std::function<void(const BackupNoteRecord&)>& eachNote = {});
  // readPackage of an unpacked folder, handing `eachNote` every checked record; returns the
  // manifest's note ids, and keeps none of the records.
  static std::vector<std::string> readPackageNotes(
      const std::filesystem::path& folder, std::stop_token stop,
      const std::function<void(const BackupNoteRecord&)>& eachNote);
  // A backup file's archive, open; invalidManifest when it is no ZIP archive.
  static ZipReader openArchive(const std::filesystem::path& file);
  // What a restore reads of a backup file without unpacking it: every check of unpack and
  // readPackageNotes, each file's data checked against its record and each record and text read
  // straight from the archive (found through `index`). Only the notes' attachment files are
  // written, under `attachments` as the package lays them out. Hands `eachNote` every checked
  // record; returns the manifest's note ids, and keeps none of the records.
  static std::vector<std::string> readArchiveNotes(
      const ZipReader& reader, const ZipIndex& index, const std::filesystem::path& attachments,
      std::stop_token stop, const std::function<void(const BackupNoteRecord&)>& eachNote);
  // checksumMismatch unless the folder's files (without "manifest.json") are the manifest's.
  static void checkListing(const std::vector<BackupFile>& files, const BackupManifest& manifest);
  // A package's files as the reader takes them, by their paths in the package: from an unpacked
  // folder, or straight from the archive that holds them.
  struct PackageFiles {
    // The whole file; invalidManifest unless it is a regular file of at most 64 MiB.
    std::function<std::string(const std::string& path)> read;
    // Its first `length` bytes (fewer when it is shorter).
    std::function<std::string(const std::string& path, std::size_t length)> prefix;
  };
  // Every rule of readPackage but the listing's.
  static BackupSummary readChecked(
      const std::filesystem::path& folder, std::stop_token stop, const BackupManifest& manifest,
      const std::function<void(const BackupNoteRecord&)>& eachNote = {});
  static BackupSummary readChecked(
      const PackageFiles& files, std::stop_token stop, const BackupManifest& manifest,
      const std::function<void(const BackupNoteRecord&)>& eachNote = {});
  static void unpack(const std::filesystem::path& file, const std::filesystem::path& destination,
                     std::stop_token stop = {});
  // A regular file of at most 64 MiB; invalidManifest otherwise.
  static std::string readPackageFile(const std::filesystem::path& file);
  // Read one record at a time; invalidManifest for a file larger than `maxBytes`.
  static BackupManifest readManifest(
      const std::filesystem::path& folder,
      std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max(),
      std::stop_token stop = {});
  // The manifest as an archive holds it, read and checked before anything is unpacked. Its
  // size is bounded by the archive's entries (a record each, their paths escaped at worst), and
  // it lists no more files than the archive has nor more notes than it has folders for;
  // invalidManifest otherwise, checksumMismatch for data beyond its size or of another CRC-32.
  static BackupManifest readManifest(const ZipReader& reader);
  // Every entry of the archive is one the manifest lists: "manifest.json", a listed file of its
  // listed size, or a listed note's bundle or "assets" folder. invalidManifest otherwise
  // (checksumMismatch for a size).
  static void checkListed(const ZipReader& reader, const BackupManifest& manifest);
  // The archive's "manifest.json" holds exactly `manifest`, read back one record at a time.
  static void checkWrittenManifest(const ZipReader& reader, const BackupManifest& manifest,
                                   std::stop_token stop = {});
  // The read-back of a just written archive, in place of unpacking it: its entries pass the
  // unpacking's checks, its manifest is `manifest`, every entry is listed there with the size
  // and SHA-256 its data has (CRC-32 checked), and the package passes every rule of
  // readPackage, read straight from the archive.
  static void checkWrittenArchive(const std::filesystem::path& archive,
                                  const BackupManifest& manifest, std::stop_token stop = {});
  // What the archive of a package with this manifest holds at most: its listed files,
  // "manifest.json" and two folders a note, so the bound grows with the library.
  static PortableZIP::Limits archiveLimits(const BackupManifest& manifest);
  // The same for the archive's own manifest, read as readManifest reads it and counted, not kept.
  static PortableZIP::Limits archiveLimits(const ZipReader& reader);
  static std::vector<BackupFile> listPackageFiles(const std::filesystem::path& folder,
                                                  std::stop_token stop = {});
  static bool isValidHideKey(std::string_view key, std::string_view noteId,
                             const std::set<std::string>& pingIds);

  // Restoring. Checks the file where it is, reading its records from the archive, and unpacks
  // only its attachment files, into a private "morvelin-restore-" folder (removed on every path;
  // a run holds a lock beside it, and folders whose lock nobody holds, left by a killed run, are
  // removed first), writes a safety backup for replaceAll (meanwhile; it is
  // complete before anything changes, and removed again when the file is refused), applies the
  // backup in one write transaction, then installs the staged attachment files, removes the files
  // of dropped notes (queued in that transaction; a stop leaves the rest to the next launch) and
  // finishes the lock transitions of restored locked notes. A failure before
  // the commit leaves the library as it was; `afterCommit` runs once right after the commit. Files
  // still staged after installing, or left staged by a stop meanwhile, give restoreFilesPending
  // (the next launch installs them).
  // `backupPassword` and `currentPassword` are asked for only when a merge has to re-key sealed
  // content between two notes passwords; an empty password counts as given.
  BackupRestoreResult restore(const std::filesystem::path& file, BackupRestoreMode mode,
                              const std::optional<std::string>& backupPassword = std::nullopt,
                              const std::optional<std::string>& currentPassword = std::nullopt,
                              const std::function<void()>& afterCommit = {},
                              std::stop_token stop = {}) const;
  // "morvelin-safety-<UUIDv7>.morvelin-backup" in "Backups", catalogued, keeping `restoring`;
  // the notes of `withheld` are left out.
  std::filesystem::path writeSafetyBackup(const std::filesystem::path& restoring,
                                          std::stop_token stop = {},
                                          const std::set<std::string>& withheld = {}) const;
  // The body of the restore's write transaction; fills `progress` (staged batches, counters)
  // and queues the dropped notes' files for removal. Any error rolls the transaction back; the caller then discards the
  // staged batches.
  void applyRestore(Connection& c, BackupRestoreMode mode, const RestoreNotes& notes,
                    const BackupLibraryMetadata& metadata,
                    const std::optional<std::string>& backupPassword,
                    const std::optional<std::string>& currentPassword,
                    const std::filesystem::path& packageFolder, const AttachmentFiles& files,
                    RestoreProgress& progress, std::stop_token stop = {}) const;
  // Before a commit only: removes the staged batch folders and releases their locks.
  static void discardUncommittedStaging(bool committed,
                                        const std::vector<AttachmentFiles::Staged>& stagedBatches,
                                        const AttachmentFiles& files) noexcept;
  // Whether a batch still has its staging_batch row.
  static bool hasUnfinishedBatches(const std::vector<AttachmentFiles::Staged>& stagedBatches,
                                   Connection& c);
  // pendingEdits for a journal entry named ".unreplayed" or a non-empty ".jsonl" journal.
  static void refusePendingEdits(const std::filesystem::path& journal);

  // Writing.
  // FileError (EINVAL) for a safety-backup name in "Backups"; otherwise writeBackupFile.
  void create(const std::filesystem::path& destination, std::stop_token stop = {}) const;
  // A dated backup "morvelin-<UUIDv7>.morvelin-backup" in "Backups"; returns its path.
  std::filesystem::path createRolling(std::stop_token stop = {}) const;
  // After the note was locked: replaces every catalogued backup holding its plain text.
  void replacePlaintextBackups(const std::string& noteId, std::stop_token stop = {}) const;
  // The same for several locked notes, with one new dated backup when any plain text is held.
  void replacePlaintextBackups(const std::vector<std::string>& noteIds,
                               std::stop_token stop = {}) const;
  // The same for every note whose lock is unfinished (a `privacy_transition` towards locked),
  // when any backup holds one of them in plain text; finishing those locks needs it.
  void replacePlaintextBackupsOfLockingNotes(std::stop_token stop = {}) const;
  // A lock or unlock that could not be finished yet. `error` is what finishing it answered;
  // `cause` what keeps it waiting: the backup's refusal when a backup that holds the note's text
  // could not be replaced, else `error`.
  struct UnfinishedTransition {
    std::string noteId;
    bool targetLocked = false;
    std::exception_ptr error;
    std::exception_ptr cause;
  };
  // Every lock and unlock left unfinished, each on its own, the unlocks first, then the locks
  // once the backups that hold a locking note's plain text are replaced. Those that cannot
  // finish now stay pending, logged and answered; the others finish all the same. Throws only
  // Cancelled and what keeps the library from being read.
  std::vector<UnfinishedTransition> finishEachPendingTransition(std::stop_token stop = {}) const;
  // The same, throwing the error of the first transition left (cleanupPending for a lock whose
  // backup could not be replaced yet).
  void finishPendingTransitions(std::stop_token stop = {}) const;
  // The package of every note but those of `withheld`, written straight into the archive: its
  // files go in as entries while their digests are taken, nothing is staged on disk. The archive
  // is written in a locked ".archive-" work folder beside the destination, read back whole and
  // only then moved into place; `readBackTurn`, when given, is held while it is read back.
  void writeBackupFile(const std::filesystem::path& destination, bool lockingNote,
                       const std::optional<std::filesystem::path>& keeping,
                       std::stop_token stop = {}, const std::set<std::string>& withheld = {},
                       std::mutex* readBackTurn = nullptr) const;
  // The archive written in `folder`, the manifest it was written with (for its read-back), and
  // the notes it holds plain, in order.
  struct WrittenPackage {
    std::filesystem::path archive;
    BackupManifest manifest;
    std::vector<std::string> plaintextNoteIds;
  };
  // Reads the library in `c`'s one read transaction: its snapshot is the backup's, and the
  // library's writer stays free for everyone else meanwhile. The archive is not read back here.
  WrittenPackage writePackage(Connection& c, const std::filesystem::path& folder, bool lockingNote,
                              std::stop_token stop, const std::set<std::string>& withheld) const;
  // In one short write transaction: moves the archive into place and catalogues it, unless a
  // note it holds plain was locked since its snapshot (then nothing is published: false).
  bool publishPackage(const WrittenPackage& package, const std::filesystem::path& destination,
                      bool& destinationWritten) const;
  // One entry of a package as the writer puts it into the archive: a folder (its path ends in
  // "/"), a file of the package's own bytes, or an attachment read from the library's file.
  struct PackageEntry {
    std::string path;
    std::string bytes;
    std::optional<std::filesystem::path> source;
  };
  // Reads everything on `c`; appends the bundle's entries to `entries` in the archive's order
  // (a folder before its content, the items of a folder by name).
  void writeNoteBundle(const Note& note, Connection& c, const SyncJSONEncoder& encoder,
                       std::vector<PackageEntry>& entries) const;
  BackupNoteExtras loadNoteExtras(const Note& note, Connection& c) const;
  std::optional<std::filesystem::path> attachmentFolder(const std::string& noteId) const;
  std::optional<std::filesystem::path> attachmentSource(const std::string& noteId,
                                                        const std::string& filename) const;
};

}  // namespace kivo
