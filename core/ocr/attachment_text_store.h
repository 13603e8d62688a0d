#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attachments/attachment_files.h"
#include "db/app_database.h"
#include "foundation/clock.h"
#include "ocr/ocr_job.h"

namespace kivo {

// The text-recognition columns of the library's attachment rows: which attachments are due,
// how a result is written, and how text that came with a synced file is kept. Only attachments
// of notes that are not locked, deleted, in the trash or waiting for a staging batch are ever
// selected or written. A value: copies share the database.
struct AttachmentTextStore {
  static constexpr int currentVersion = 1;
  static constexpr std::size_t maxStoredCharacters = 200'000;
  // How long failed and out-of-date rows, and rows whose file was missing, wait after ocrAt.
  static constexpr std::chrono::seconds retryDelay{21'600};
  static constexpr std::chrono::seconds missingRetryDelay{600};

  AppDatabase database;
  Clock* clock;

  explicit AttachmentTextStore(AppDatabase db, Clock& clock = SystemClock::shared())
      : database(std::move(db)), clock(&clock) {}

  // Rows due for the backlog: pending ones first, then out-of-date results, failures and
  // missing files whose delay has passed; oldest first within each class.
  std::vector<OCRJob> dueBacklogJobs(Timestamp now, std::int64_t limit) const;
  // Failures of the last six hours with the file facts stored at the failure, oldest first.
  std::vector<std::pair<OCRJob, OCRFileFacts>> recentlyFailedJobs(Timestamp now,
                                                                  std::int64_t limit) const;
  // A note's rows due at once: pending, or a result of an older version.
  std::vector<OCRJob> dueJobs(const std::string& noteId) const;
  // The row's updatedAt while it may be processed; nothing when it may not.
  std::optional<Timestamp> currentUpdatedAt(const std::string& noteId,
                                            const std::string& filename) const;
  bool isEligible(const std::string& noteId, const std::string& filename) const;
  bool hasStagingBatch(const std::string& noteId) const;
  // The latest current text recognised from a file with this digest, in any readable note.
  std::optional<std::string> reusableText(const std::string& sha256) const;

  // Writes a result in one transaction, unless the note or row is no longer eligible or the
  // row's updatedAt is no longer `expectedUpdatedAt` (the row changed after the job read it).
  // Refreshes the note's searchable text when the stored text may have changed.
  void storeResult(const std::string& noteId, const std::string& filename,
                   std::optional<Timestamp> expectedUpdatedAt, const OCRResult& result, int version,
                   const std::optional<OCRFileFacts>& facts) const;

  // Inside the caller's write: marks the synced text of a downloaded file as kept for the file
  // staged under `filename`. Throws SyncQueueError::snapshotUnavailable when that file is not
  // in the batch, cannot be read, or the row is not one "done" row with text of the same size.
  void keepTextAfterDownload(const std::string& attachmentId, const AttachmentFiles::Staged& staged,
                             const std::string& filename, Connection& connection) const;
};

}  // namespace kivo
