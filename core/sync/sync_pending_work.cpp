#include "sync/sync_pending_work.h"

#include "db/database_observation.h"

namespace kivo {

SyncPendingWork SyncPendingWork::read(Connection& connection) {
  // Both figures from one pass over the table.
  auto row = connection.prepare("SELECT COUNT(*), COALESCE(SUM(generation),0) FROM sync_dirty");
  if (!row.step()) return {0, 0};
  return {row.columnInt64(0), row.columnInt64(1)};
}

ObservationToken SyncPendingWork::observe(const AppDatabase& database, MainExecutor& main,
                                          std::function<void(std::exception_ptr)> onError,
                                          std::function<void(const SyncPendingWork&)> onChange) {
  // Two counts, read ahead of the window's reads: a scheduler times its quiet time from them.
  DatabaseObservation<SyncPendingWork> observation(&SyncPendingWork::read);
  observation.promptly();
  return database.observe(observation, main, std::move(onChange), std::move(onError));
}

}  // namespace kivo
