/*
 * Holds SQLite's process-wide soft heap limit down while bounds live; a count under one mutex
 * decides which saves and which restores it.
 */
#include "db/sqlite_heap_bound.h"

#include <sqlite3.h>

#include <mutex>

namespace kivo {
namespace {

std::mutex boundsMutex;
int liveBounds = 0;
sqlite3_int64 limitBefore = 0;

}  // namespace

SqliteHeapBound::SqliteHeapBound(std::int64_t bytes) {
  std::lock_guard lock(boundsMutex);
  const sqlite3_int64 now = sqlite3_soft_heap_limit64(-1);
  if (liveBounds++ == 0) limitBefore = now;
  // With no limit set the bound applies as given; otherwise just a smaller one does.
  if (now <= 0 || bytes < now) sqlite3_soft_heap_limit64(bytes);
}

SqliteHeapBound::~SqliteHeapBound() {
  std::lock_guard lock(boundsMutex);
  if (--liveBounds == 0) sqlite3_soft_heap_limit64(limitBefore);
}

std::int64_t SqliteHeapBound::currentLimit() { return sqlite3_soft_heap_limit64(-1); }

}  // namespace kivo
