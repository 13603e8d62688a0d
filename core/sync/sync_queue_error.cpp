#include "sync/sync_queue_error.h"

namespace kivo {

SyncQueueError SyncQueueError::snapshotUnavailable() {
  return SyncQueueError(Kind::snapshotUnavailable, "The local copy is not available yet.");
}

}  // namespace kivo
