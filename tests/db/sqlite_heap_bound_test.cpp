#include "db/sqlite_heap_bound.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>

namespace kivo {
namespace {

// Bounds that overlap without nesting: the limit is the lowest of those alive until the last
// ends, and then the one there was before the first.
TEST(SqliteHeapBoundTest, OverlappingBoundsGiveBackTheLimitThereWasBeforeTheFirst) {
  sqlite3_soft_heap_limit64(64 << 20);
  std::optional<SqliteHeapBound> first(std::in_place, 16 << 20);
  EXPECT_EQ(SqliteHeapBound::currentLimit(), 16 << 20);
  std::optional<SqliteHeapBound> second(std::in_place, 8 << 20);
  EXPECT_EQ(SqliteHeapBound::currentLimit(), 8 << 20);
  first.reset();
  EXPECT_EQ(SqliteHeapBound::currentLimit(), 8 << 20);
  second.reset();
  EXPECT_EQ(SqliteHeapBound::currentLimit(), 64 << 20);
  sqlite3_soft_heap_limit64(0);
}

}  // namespace
}  // namespace kivo
