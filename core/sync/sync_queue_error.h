#pragma once

#include <string>

#include "foundation/error.h"

namespace kivo {

// The refusals of the outbox, the payload loaders, the attachment preparer and the blob cache.
// snapshotUnavailable means "not now": the item stays pending and is tried again later.
class SyncQueueError : public Error {
 public:
  enum class Kind {
    accountMismatch,
    notEnabled,
    invalidReceipt,
    mutationNotFound,
    snapshotUnavailable
  };

  // The library is bound to another sync account, or to the other sync backend.
  static SyncQueueError accountMismatch();
  // Sync has no enabled account.
  static SyncQueueError notEnabled();
  // What the service says it accepted does not match what this device sent or recorded.
  static SyncQueueError invalidReceipt();
  // An accepted mutation is neither in the outbox nor recorded.
  static SyncQueueError mutationNotFound();
  static SyncQueueError snapshotUnavailable();

  Kind kind() const noexcept { return kind_; }
  friend bool operator==(const SyncQueueError& a, const SyncQueueError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  SyncQueueError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

}  // namespace kivo
