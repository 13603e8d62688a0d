#include "sync/sync_pending_work.h"

#include "db/database_observation.h"

namespace kivo {

SyncPendingWork SyncPendingWork::read(Connection& connection) {
  return {connection.selectOne<std::int64_t>("SELECT COUNT(*) FROM sync_dirty").value_or(0),
          connection.selectOne<std::int64_t>("SELECT COALESCE(SUM(generation),0) FROM sync_dirty")
              .value_or(0)};
}

ObservationToken SyncPendingWork::observe(const AppDatabase& database, MainExecutor& main,
                                          std::function<void(std::exception_ptr)> onError,
                                          std::function<void(const SyncPendingWork&)> onChange) {
  const DatabaseObservation<SyncPendingWork> observation(&SyncPendingWork::read);
  return database.observe(observation, main, std::move(onChange), std::move(onError));
}

}  // namespace kivo
