/*
 * Pairs each refusal kind with one fixed sentence. The constructor that takes a kind and a message
 * is private, so other code gets these errors through the factories. Equality compares the kind
 * alone, so rewording a sentence leaves comparisons between errors unchanged.
 */
#include "sync/sync_queue_error.h"

namespace kivo {

SyncQueueError SyncQueueError::accountMismatch() {
  return SyncQueueError(Kind::accountMismatch,
                        "This library is connected to another sync account.");
}

SyncQueueError SyncQueueError::notEnabled() {
  return SyncQueueError(Kind::notEnabled, "Sync is not turned on for this library.");
}

SyncQueueError SyncQueueError::invalidReceipt() {
  return SyncQueueError(Kind::invalidReceipt,
                        "The sync service confirmed a change this device did not send.");
}

SyncQueueError SyncQueueError::mutationNotFound() {
  return SyncQueueError(Kind::mutationNotFound,
                        "The sync service confirmed a change this device does not know.");
}

SyncQueueError SyncQueueError::snapshotUnavailable() {
  return SyncQueueError(Kind::snapshotUnavailable, "The local copy is not available yet.");
}

}  // namespace kivo
