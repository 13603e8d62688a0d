#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

#include "db/app_database.h"
#include "db/connection.h"
#include "db/observation_token.h"
#include "foundation/main_executor.h"

namespace kivo {

// The local changes not sent yet, as both sync paths count them: the rows of sync_dirty and the
// sum of their generations. A further change of a row that is already dirty raises its
// generation, so the pair changes on every recorded local change even when the count does not.
struct SyncPendingWork {
  std::int64_t count = 0;
  std::int64_t generation = 0;
  // When the latest change these figures may include began (DatabasePool::lastChangeBegan):
  // a wait after a change counts from here, not from when the figures arrived.
  std::chrono::steady_clock::time_point changeBegan{};

  // The figures alone: the same work whenever it was heard of.
  bool operator==(const SyncPendingWork& other) const {
    return count == other.count && generation == other.generation;
  }

  // Both figures inside the caller's read; no change time.
  static SyncPendingWork read(Connection& connection);

  // Delivers the figures now, before returning, and again after every commit through the
  // library's pool that changes sync_dirty; later values and read errors arrive on `main`.
  // Values are not filtered: receivers compare with the last one they saw. Call on the main
  // thread; cancelling or dropping the token ends the observation.
  static ObservationToken observe(const AppDatabase& database, MainExecutor& main,
                                  std::function<void(std::exception_ptr)> onError,
                                  std::function<void(const SyncPendingWork&)> onChange);
};

}  // namespace kivo
