#include "clouddb/cloud_attachment_preparer.h"

#include <algorithm>

#include "foundation/error.h"
#include "sync/sync_queue_error.h"

namespace kivo {

std::vector<std::string> CloudAttachmentPreparer::batch(std::int64_t size) const {
  return database_.read([&](Connection& db) {
    auto statement = db.prepare(
        "SELECT d.localId FROM sync_dirty d WHERE d.entityType='attachment' AND d.tombstone=0\n"
        "  AND NOT EXISTS(SELECT 1 FROM ck_inflight f WHERE f.entityType='attachment' AND "
        "f.entityId=d.localId)\n"
        "  AND NOT EXISTS(SELECT 1 FROM ck_quarantine q WHERE q.entityType='attachment' AND "
        "q.entityId=d.localId AND q.ignoredByUser=0)\n"
        "  AND NOT EXISTS(SELECT 1 FROM ck_missing m WHERE m.entityType='attachment' AND "
        "m.entityId=d.localId)\n"
        "  AND NOT EXISTS(SELECT 1 FROM ck_remote r WHERE r.entityType='attachment' AND "
        "r.entityId=d.localId)\n"
        "  AND (? IS NULL OR d.localId>?)\n"
        "ORDER BY d.localId LIMIT ?");
    statement.bindAll(scanAfter_, scanAfter_, size);
    std::vector<std::string> ids;
    while (statement.step()) ids.push_back(statement.columnText(0));
    return ids;
  });
}

std::int64_t CloudAttachmentPreparer::prepare(std::int64_t limit, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  const std::int64_t size = std::min(std::max<std::int64_t>(limit, 1), maxBatch);
  auto ids = batch(size);
  if (ids.empty() && scanAfter_) {
    scanAfter_.reset();
    ids = batch(size);
  }
  std::int64_t prepared = 0;
  for (const auto& id : ids) {
    throwIfCancelled(stop);
    // Before any work, so the next call goes on after this one even when it fails.
    scanAfter_ = id;
    try {
      bool free = database_.read([&](Connection& db) {
        return db
            .selectOne<bool>(
                "SELECT NOT EXISTS(SELECT 1 FROM ck_inflight WHERE entityType='attachment' AND "
                "entityId=?)\n   AND NOT EXISTS(SELECT 1 FROM ck_remote WHERE "
                "entityType='attachment' AND entityId=?)",
                id, id)
            .value_or(false);
      });
      if (free && preparer_->prepareAttachment(id, {}, {}, stop)) ++prepared;
    } catch (const SyncQueueError& error) {
      if (error.kind() != SyncQueueError::Kind::snapshotUnavailable) throw;
    }
  }
  return prepared;
}

}  // namespace kivo
