#pragma once

#include <cstdint>

namespace kivo {

class SyncQueue;

// What one sync run did and what it left waiting.
struct SyncRunSummary {
  std::int64_t uploaded = 0;
  std::int64_t downloaded = 0;
  std::int64_t applied = 0;
  std::int64_t pendingUploads = 0;
  std::int64_t unavailableAttachments = 0;
  std::int64_t pendingDownloads = 0;
  std::int64_t waitingForUnlock = 0;
  std::int64_t waitingForUploads = 0;
  std::int64_t deferredConflicts = 0;
  bool passwordRefreshRequired = false;
  // Inbox entities the last apply pass left waiting for another entity (an attachment whose
  // note has not arrived, or a tombstone whose note still names it).
  std::int64_t waitingForDependencies = 0;
  // The run stopped pulling at its page limit while the service still had more.
  bool pullLimitReached = false;
  bool operator==(const SyncRunSummary&) const = default;

  // The run made progress and left work behind.
  bool hasMoreWork() const noexcept {
    return pullLimitReached || ((pendingUploads > 0 || pendingDownloads > 0) &&
                                (uploaded > 0 || downloaded > 0 || applied > 0));
  }
  // Whether the downloads left wait only for attachments this device still has to upload, so
  // that syncing again settles them. Reads the library when that is not plain from the counts.
  bool canSettleBySyncing(const SyncQueue& queue) const;
};

}  // namespace kivo
