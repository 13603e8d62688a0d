#include "sync/sync_pending_work.h"

#include "db/database_observation.h"

namespace kivo {

SyncPendingWork SyncPendingWork::read(Connection& connection) {
  // Kept beside the table by its triggers: no pass over its rows.
  auto row = connection.prepare("SELECT rows, generations FROM sync_dirty_total WHERE id=1");
  if (!row.step()) return {0, 0};
  return {row.columnInt64(0), row.columnInt64(1)};
}

ObservationToken SyncPendingWork::observe(const AppDatabase& database, MainExecutor& main,
                                          std::function<void(std::exception_ptr)> onError,
                                          std::function<void(const SyncPendingWork&)> onChange) {
  // Two counts, read ahead of the window's reads: a scheduler times its quiet time from them.
  // The change time is taken before the read, so it is never that of a change the read missed.
  // The fetch only runs inside a read of this pool, which is alive while it does.
  const DatabasePool* const pool = database.pool().get();
  DatabaseObservation<SyncPendingWork> observation([pool](Connection& connection) {
    const auto began = pool->lastChangeBegan();
    SyncPendingWork work = read(connection);
    work.changeBegan = began;
    return work;
  });
  observation.promptly();
  return database.observe(observation, main, std::move(onChange), std::move(onError));
}

}  // namespace kivo
