#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment_files.h"
#include "attachments/attachment_source_guard.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"

namespace kivo {

// The one door through which files enter and leave a note's attachment folder. Every write
// refuses a note that is locked or in the middle of a lock change and first repairs a pending
// batch of the note (at most once); new files get safe, unique names; a stored name resolves
// only to a regular file directly inside the note's folder. A value: copies share the database.
struct AttachmentStore {
  AttachmentFiles files;  // root: the library's "Attachments" folder
  AppDatabase database;

  AttachmentStore(const AppPaths& paths, AppDatabase db)
      : files(paths, db), database(std::move(db)) {}

  // A file name made from any proposed one: no "/", ":" or control characters, no leading dots
  // or blanks, at most 200 bytes (the extension kept when it can be), never empty.
  static std::string sanitizedFilename(std::string_view proposed);

  // The path of a regular file (not a symbolic link) directly inside the note's folder, itself
  // no symbolic link; nothing for anything else, invalid names and note ids starting with ".".
  std::optional<std::filesystem::path> fileURLIfSafe(std::string_view filename,
                                                     std::string_view noteId) const noexcept;
  // The same for a note that exists and is not locked; throws database errors only.
  std::optional<std::filesystem::path> fileURLUsingDatabase(std::string_view filename,
                                                            const std::string& noteId,
                                                            Connection& connection) const;
  // The same in a read of its own; every error gives nothing.
  std::optional<std::filesystem::path> fileURL(std::string_view filename,
                                               const std::string& noteId) const noexcept;

  // Runs `body` in one write transaction after checking each note: a pending lock change throws
  // NotePrivacyError::cleanupPending, a locked note StoreError::noteLocked, a pending batch
  // whose lock another process holds FileError::batchLocked. Any other pending batch is
  // recovered once and the whole write tried again; a batch that survives its recovery makes
  // the write fail (FileOperationError fileWriteUnknown naming the note folder), and the body
  // never runs.
  template <class F>
  auto withPendingRecovery(const std::vector<std::string>& noteIds, F&& body) const {
    bool retried = false;
    for (;;) {
      try {
        return database.write([&](Connection& connection) {
          checkPending(noteIds, retried, connection);
          return body(connection);
        });
      } catch (const PendingRecovery&) {
        files.recoverStaging();
        retried = true;
      }
    }
  }

  // Stores bytes under the first free form of the sanitized name; returns the stored name.
  std::string addData(std::string_view bytes, std::string_view proposedName,
                      const std::string& noteId) const;
  // The same inside the caller's write, which already runs withPendingRecovery for the note.
  std::string addDataUsingDatabase(std::string_view bytes, std::string_view proposedName,
                                   const std::string& noteId, Connection& connection) const;
  // Stores a copy of the file at `source` under its sanitized name.
  std::string addFile(const std::filesystem::path& source, const std::string& noteId) const;
  // Stores the files as one batch, recorded in the write and installed after the commit, under
  // names taken by no file of the folder and no row of the note (deleted rows included); with a
  // guard, only while the guarded file and note are still as the guard saw them. Returns the
  // stored names in input order; an empty list returns at once.
  std::vector<std::string> addFiles(
      const std::vector<ImportedAttachment>& attachments, const std::string& noteId,
      const std::optional<AttachmentSourceGuard>& guard = std::nullopt) const;
  // Copies a file of one note into another; returns the name stored in the destination.
  std::string copyFile(std::string_view filename, const std::string& sourceNoteId,
                       const std::string& destinationNoteId) const;
  // Gives a file of the note a second, new name (a hard link, else a copy); the old name stays.
  std::string addRenamedCopy(std::string_view filename, std::string_view proposedName,
                             const std::string& noteId) const;
  // Removes one file of the note; rows are not changed.
  void deleteFile(std::string_view filename, const std::string& noteId) const;

 private:
  // A pending batch that one recovery may finish; never leaves withPendingRecovery.
  struct PendingRecovery {};

  void checkPending(const std::vector<std::string>& noteIds, bool retried,
                    Connection& connection) const;
  // The resolved path, else FileError::invalidFilename with the name.
  std::filesystem::path requireFile(std::string_view filename, const std::string& noteId) const;
};

}  // namespace kivo
