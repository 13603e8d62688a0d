#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "attachments/batch_lock.h"
#include "db/app_database.h"
#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/folder_handle.h"

namespace kivo {

// File contents handed to the library by importers, capture and sync.
struct ImportedAttachment {
  std::string filename;
  std::string data;
  // Where the content came from; only its quarantine mark is used.
  std::optional<std::filesystem::path> source;

  bool operator==(const ImportedAttachment&) const = default;
};

// The files of each note, in a folder named by the note identifier under the attachments root.
// Files that must change together with the database are staged first in a private, locked batch
// folder under ".staging", recorded in the note's transaction, and moved into place after the
// commit; a crash at any point leaves either the old files or the new ones.
class AttachmentFiles {
 public:
  class FileError : public Error {
   public:
    enum class Kind { invalidFilename, duplicateFilename, batchLocked };

    static FileError invalidFilename(std::string name);
    static FileError duplicateFilename(std::string name);
    static FileError batchLocked();

    Kind kind() const noexcept { return kind_; }
    const std::string& name() const noexcept { return name_; }
    bool operator==(const FileError& other) const noexcept {
      return kind_ == other.kind_ && name_ == other.name_;
    }

   private:
    FileError(Kind kind, std::string name, std::string message);
    Kind kind_;
    std::string name_;
  };

  // One staged batch: made by a staging operation, then recorded and finished, or discarded.
  struct Staged {
    struct Entry {
      std::string filename;  // as the note refers to it
      std::string path;      // absolute path of the staged file

      bool operator==(const Entry&) const = default;
    };

    std::string noteId;
    std::string batchID;
    // The batch's names become the note's complete set of files when finished.
    bool replacing = false;
    std::vector<Entry> entries;
    // When present, the names the batch stands for (a copy batch lists failed copies too).
    std::optional<std::vector<std::string>> recordedNames;
    // Note to copy still-missing files from when the batch is finished.
    std::optional<std::string> copySource;
    // Absent only for an empty batch, which has no folder.
    std::shared_ptr<BatchLock> lock;

    // recordedNames when present, else the entries' file names.
    std::vector<std::string> names() const;
  };

  // What one recovery run did.
  struct Recovery {
    int installed = 0;      // recorded batches taken through the finishing steps
    int discarded = 0;      // superseded or orphaned rows, and folders never recorded
    int skipped = 0;        // locked elsewhere, or a row that cannot be trusted
    int failedRenames = 0;  // staged files not moved, over all installed batches
    int failedCopies = 0;   // copy-repair copies that failed, over all installed batches

    bool operator==(const Recovery&) const = default;
  };

  // Creates each file at the given path (by decrypting, downloading, unpacking...).
  using WriteCallback =
      std::function<void(const std::string& filename, const std::filesystem::path& file)>;

  AttachmentFiles(const AppPaths& paths, AppDatabase database);

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path noteFolder(const std::string& noteId) const;
  std::filesystem::path stagingRoot() const;
  // The note's folder, opened from the attachments folder down without following a link at
  // either (created 0700 when asked); nullopt when it does not exist.
  std::optional<FolderHandle> openNoteFolder(const std::string& noteId, bool create) const;

  // FilenameKey::make: names with equal keys are the same attachment.
  static std::string filenameKey(std::string_view name);
  // Throws invalidFilename for "", ".", "..", a "/" or NUL inside, or more than 255 bytes.
  static void validateFilename(std::string_view name);
  // The same check without the error.
  static bool isValidFilename(std::string_view name) noexcept;
  // "photo.png" -> ("photo", "png"), from the last path component; a leading dot starts no
  // extension, and "name" or "name." has none.
  static std::pair<std::string, std::string> splitExtension(std::string_view name);
  // The n-th name tried for a file: the name itself, then "photo 2.png", "photo 3.png"...
  static std::string numberedName(std::string_view name, int n);
  // "%" is escaped as "%25" on disk while staged.
  static std::string stagedName(std::string_view filename);
  static std::string filenameFromStagedName(std::string_view staged);

  Staged stage(const std::string& noteId, const std::vector<ImportedAttachment>& attachments) const;
  // The same under the given names, one per attachment, in place of their own.
  Staged stage(const std::string& noteId, const std::vector<ImportedAttachment>& attachments,
               const std::vector<std::string>& filenames) const;
  // With `durable` off the files are not synced one by one: the caller calls syncStaged
  // before the transaction that records the batch commits.
  Staged stageFiles(const std::string& noteId, const std::vector<std::string>& filenames,
                    const WriteCallback& write, bool durable = true) const;
  // Writes the batches' staged files to disk with the folders that name them, up to the
  // attachments folder; nothing else on the disk is waited for.
  void syncStaged(const std::vector<Staged>& batches) const;
  // Stages copies of every visible file of `source` for `target`; failures are logged.
  std::optional<Staged> copyAttachments(const std::string& source,
                                        const std::string& target) const noexcept;
  // Removes the batch folder and releases its lock.
  void discard(const Staged& staged) const noexcept;

  // Finishing steps, shared by the maker of a batch and by recovery. Each one only moves the
  // note folder toward what the batch's row describes, so each can run again after a crash;
  // none throws. Identifiers that are not plain file names are refused before any file work.

  // Copies names still missing from both the note folder and the staged folder from the note
  // named by `copySource`; returns the number of failed copies.
  int repairCopies(const std::string& batchID, const std::string& noteId,
                   std::string_view copySource, const std::vector<std::string>& names) const;
  // The files staged for the note, read from the folder (so files already moved are absent).
  std::vector<Staged::Entry> stagedEntries(const std::string& batchID,
                                           const std::string& noteId) const;
  // Moves the entries into the note folder, replacing files of the same name; returns the
  // number of failed moves (left in staging).
  int installEntries(const std::vector<Staged::Entry>& entries, const std::string& noteId) const;
  // Removes every item of the note folder whose key is not among the names' keys.
  void removeStale(const std::string& noteId, const std::vector<std::string>& names) const;

  // Whether the batch's row still exists; true also when that cannot be told.
  bool isBatchCurrent(const std::string& batchID) const noexcept;
  // Removes the batch folder (when asked), then its row, in that order.
  void clearBatch(const std::string& batchID, bool removeFolder) const noexcept;

  // Inside the write transaction that changes the note: makes the batch the note's one pending
  // batch and resets text recognition of the files it replaces. Throws; the caller then rolls
  // back and discards the batch.
  void recordStaging(const Staged& staged, std::optional<bool> replacing,
                     Connection& connection) const;
  // After the commit: installs the batch. Failures leave row and folder for recovery.
  void finishStaged(const Staged& staged) const noexcept;

  // Stages, records in one write with `body`, then finishes; returns the body's result.
  template <class F>
  auto installImported(const std::string& noteId,
                       const std::vector<ImportedAttachment>& attachments, bool replacing,
                       F&& body) const {
    Staged staged = stage(noteId, attachments);
    staged.replacing = replacing;
    using R = std::invoke_result_t<F&, Connection&>;
    try {
      if constexpr (std::is_void_v<R>) {
        database_.write([&](Connection& c) {
          recordStaging(staged, std::nullopt, c);
          body(c);
        });
      } else {
        R result = database_.write([&](Connection& c) {
          recordStaging(staged, std::nullopt, c);
          return body(c);
        });
        finishStaged(staged);
        return result;
      }
    } catch (...) {
      discard(staged);
      throw;
    }
    if constexpr (std::is_void_v<R>) finishStaged(staged);
  }

  // Stores one file at once under the first free name of the note folder ("photo.png",
  // "photo 2.png", ...) inside the caller's write; returns that name. No batch row is written.
  std::string addImported(std::string_view bytes, const std::string& filename,
                          const std::string& noteId,
                          const std::optional<std::filesystem::path>& source,
                          Connection& connection) const;
  // The same in a write of its own.
  std::string addImported(std::string_view bytes, const std::string& filename,
                          const std::string& noteId,
                          const std::optional<std::filesystem::path>& source) const;

  // Brings the staging folder and the batch rows back in line after a crash. A batch whose
  // note folder or staged folder is reached through a symbolic link is skipped. Throws only
  // when the rows cannot be read.
  Recovery recoverStaging() const;
  // Whether some batch stages files for the note.
  bool hasStagingEntries(const std::string& noteId) const noexcept;
  // Whether some other note's batch copies from this note's folder.
  bool hasForeignStaging(const std::string& noteId) const noexcept;

  // Test seams: the clock that stamps quarantine marks, the wait between lock attempts, and
  // the sync of one open file or folder (fsync when empty; -1 with errno on failure).
  using Sync = std::function<int(int fd, const std::filesystem::path& path)>;
  void setClock(const Clock& clock) noexcept { clock_ = &clock; }
  void setPause(BatchLock::Pause pause) { pause_ = std::move(pause); }
  void setSync(Sync sync) { sync_ = std::move(sync); }

 private:
  // What one staged file is made of; the views outlive the staging.
  struct Content {
    std::string_view filename;
    std::string_view data;
    const std::optional<std::filesystem::path>* source;
  };
  Staged stageContents(const std::string& noteId, const std::vector<Content>& contents) const;
  Staged makeBatch(const std::string& noteId) const;
  std::filesystem::path batchFolder(const std::string& batchID) const;
  // Whether the way from the library folder down to `folder` holds no symbolic link; a link is
  // logged after `refused` ("note N: attachment install") and refused, never followed.
  bool isLinkFree(const std::filesystem::path& folder, std::string_view refused) const noexcept;
  // The staged files' folder of a batch for its note, opened from the attachments folder down
  // without following a link at any step.
  FolderHandle openStagedFolder(const std::string& batchID, const std::string& noteId) const;

  std::filesystem::path root_;
  AppDatabase database_;
  const Clock* clock_;
  BatchLock::Pause pause_ = BatchLock::sleepPause;
  Sync sync_;
};

}  // namespace kivo
