#pragma once

#include <cstdint>

namespace kivo {

// While one lives, the SQLite page caches of the whole process stay together under a bound: past
// it, each connection reuses its own least recently used pages instead of growing. Work that
// moves a library's worth of pages through the connections once (a sync run, a full merge of the
// full-text indexes) would otherwise fill each cache it passes (64 MB for the writer) and keep
// it. Bounds may overlap; the last to end puts back the limit there was before the first.
class SqliteHeapBound {
 public:
  // The bound for such work: a few MB of pages for each connection it uses.
  static constexpr std::int64_t kBulkWorkBytes = 24 << 20;

  explicit SqliteHeapBound(std::int64_t bytes);
  ~SqliteHeapBound();
  SqliteHeapBound(const SqliteHeapBound&) = delete;
  SqliteHeapBound& operator=(const SqliteHeapBound&) = delete;

  // The process's soft heap limit now, none as 0.
  static std::int64_t currentLimit();
};

}  // namespace kivo
