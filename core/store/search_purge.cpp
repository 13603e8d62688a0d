#include "store/search_purge.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/sqlite_heap_bound.h"
#include "db/statement.h"

namespace kivo {
namespace {

struct Index {
  const char* table;
  const char* owedKey;  // setting row: "start" or "merge" while a purge is owed
};
constexpr Index kIndexes[] = {
    {"note_fts", "search.purgeOwed.note_fts"},
    {"note_fts_trigram", "search.purgeOwed.note_fts_trigram"},
};

// One of FTS5's commands ('merge', 'automerge', 'secure-delete') with its number.
void ftsCommand(Connection& connection, const Index& index, const char* command,
                std::int64_t value) {
  connection.execute(
      std::string("INSERT INTO ") + index.table + " (" + index.table + ", rank) VALUES (?, ?)",
      command, value);
}

void setSecureDelete(Connection& connection, const Index& index, bool on) {
  // The option command flushes what the table holds back first, under the old setting.
  ftsCommand(connection, index, "secure-delete", on ? 1 : 0);
}

// Removing at least this many notes and a kBulkRemovalShare-th of the search content costs less
// unsecured with one pass over each index after it than secured note by note (at 10,000 notes of
// realistic text: a tenth of them 21 s secured, 3.5 s so).
constexpr std::size_t kBulkRemovalNotes = 64;
constexpr std::size_t kBulkRemovalShare = 32;

// Both take the index's pages out as rows, which the library's own secure delete overwrites.
void emptyIndex(Connection& connection, const Index& index) {
  connection.execute(std::string("INSERT INTO ") + index.table + " (" + index.table +
                     ") VALUES ('delete-all')");
}
void mergeWhole(Connection& connection, const Index& index) {
  connection.execute(std::string("INSERT INTO ") + index.table + " (" + index.table +
                     ") VALUES ('optimize')");
}

// Whether a read that began before more than `pages` pages of the log were written is still
// open: a checkpoint can then copy back only what came before its snapshot, and the log can
// neither start over nor shrink until it ends. A log withheld from copying (a restore's, as
// large as the library) is held as well: this look's checkpoint would copy all of it, and no
// stop cuts that short.
bool logHeldByARead(const AppDatabase& db, std::int64_t pages) {
  const DatabasePool& pool = *db.pool();
  const auto [logged, copied] = db.pool()->writeWithoutTransaction([&](Connection& connection) {
    if (pool.logCopyWithheld()) return std::pair<std::int64_t, std::int64_t>{pages + 1, 0};
    auto checkpoint = connection.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    if (!checkpoint.step()) return std::pair<std::int64_t, std::int64_t>{0, 0};
    return std::pair{checkpoint.column<std::int64_t>(1), checkpoint.column<std::int64_t>(2)};
  });
  return logged - copied > pages;
}

// FTS5's own default: each write merges about as many pages as it wrote.
constexpr int kAutomergeDefault = 4;

// Each write's automatic merge carries on a merge under way, and would merge a term found in most
// notes whole within an edit's commit: while a full merge is owed, only its steps merge.
void setAutomerge(Connection& connection, const Index& index, int segments) {
  ftsCommand(connection, index, "automerge", segments);
}

void setOwed(Connection& connection, const Index& index, const char* state) {
  connection.execute(
      "INSERT INTO setting (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      index.owedKey, state);
}

std::int64_t totalChanges(Connection& connection) {
  return connection.selectOne<std::int64_t>("SELECT total_changes()").value_or(0);
}

// The index's own varint: big-endian groups of seven bits, the ninth byte whole.
class StructureReader {
 public:
  explicit StructureReader(const Bytes& bytes) : bytes_(bytes) {}
  void skip(std::size_t count) { at_ += count; }
  bool startsWith(const char* marker, std::size_t length) const {
    return at_ + length <= bytes_.size() && std::memcmp(&bytes_[at_], marker, length) == 0;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
      if (at_ >= bytes_.size())
        throw std::runtime_error("a full-text structure record is cut short");
      const std::uint8_t byte = bytes_[at_++];
      if (i == 8) return (value << 8) | byte;
      value = (value << 7) | (byte & 0x7f);
      if (byte < 0x80) return value;
    }
    return value;
  }

 private:
  const Bytes& bytes_;
  std::size_t at_ = 0;
};

// Virtual machine instructions between two looks of a merge step at the writes waiting for the
// writer: a look is an atomic load, and a few hundred instructions take microseconds.
constexpr int kInstructionsBetweenLooks = 200;

// While it lives, the connection's statements end with the interrupt error once another write
// waits for the writer or `stop` is set. It is only ever installed for a merge step's own
// statements, so nothing else on the writer is cut short.
class MergeStepYield {
 public:
  MergeStepYield(Connection& connection, const DatabasePool& pool, const std::atomic<bool>& stop,
                 const std::function<void()>& whileStepping, bool& gaveWay)
      : db_(connection.handle()),
        pool_(pool),
        stop_(stop),
        whileStepping_(whileStepping),
        gaveWay_(gaveWay) {
    sqlite3_progress_handler(db_, kInstructionsBetweenLooks, &MergeStepYield::look, this);
  }
  MergeStepYield(const MergeStepYield&) = delete;
  MergeStepYield& operator=(const MergeStepYield&) = delete;
  ~MergeStepYield() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

 private:
  static int look(void* context) noexcept {
    auto& self = *static_cast<MergeStepYield*>(context);
    if (self.whileStepping_) self.whileStepping_();
    if (self.gaveWay_ || self.stop_.load() || self.pool_.waitingWrites() > 0) self.gaveWay_ = true;
    return self.gaveWay_ ? 1 : 0;
  }

  sqlite3* db_;
  const DatabasePool& pool_;
  const std::atomic<bool>& stop_;
  const std::function<void()>& whileStepping_;
  // Outlives the write: the interrupt error may reach the caller as another one, reported
  // through the full-text table's own statements.
  bool& gaveWay_;
};

}  // namespace

std::vector<std::int64_t> SearchPurge::segmentPages(Connection& connection, const char* table) {
  // The structure record is row 10 of the table's data: a 4-byte cookie, the marker of the
  // second format (which adds five numbers to each segment), the counts of levels and of
  // segments and a write counter, then each level's merge state and its segments.
  const auto record = connection.selectOne<Bytes>(std::string("SELECT block FROM ") + table +
                                                  "_data WHERE id = 10");
  std::vector<std::int64_t> pages;
  if (!record || record->empty()) return pages;
  StructureReader reader(*record);
  reader.skip(4);
  const bool second = reader.startsWith("\xFF\x00\x00\x01", 4);
  if (second) reader.skip(4);
  const std::uint64_t levels = reader.varint();
  (void)reader.varint();  // segments, counted again below
  (void)reader.varint();  // write counter
  for (std::uint64_t level = 0; level < levels; ++level) {
    (void)reader.varint();  // segments under merge
    const std::uint64_t segments = reader.varint();
    for (std::uint64_t i = 0; i < segments; ++i) {
      (void)reader.varint();  // segment id
      const std::uint64_t first = reader.varint();
      const std::uint64_t last = reader.varint();
      pages.push_back(static_cast<std::int64_t>(last - first + 1));
      if (second) {
        for (int extra = 0; extra < 5; ++extra) (void)reader.varint();
      }
    }
  }
  return pages;
}

bool SearchPurge::isFragmented(const std::vector<std::int64_t>& pages, std::int64_t minimumPages) {
  const std::int64_t total = std::accumulate(pages.begin(), pages.end(), std::int64_t{0});
  const std::int64_t threshold = std::max(minimumPages, total / 16);
  return std::count_if(pages.begin(), pages.end(),
                       [&](std::int64_t count) { return count >= threshold; }) > 1;
}

bool SearchPurge::oweMergeWhenFragmented(const AppDatabase& db, std::int64_t minimumPages) {
  const auto fragmented = [&](Connection& connection) {
    std::vector<const Index*> found;
    for (const Index& index : kIndexes) {
      if (isFragmented(segmentPages(connection, index.table), minimumPages))
        found.push_back(&index);
    }
    return found;
  };
  // Looked at in a read first: most calls find nothing to merge and take no write.
  if (!db.read(fragmented).empty()) {
    db.write([&](Connection& connection) {
      for (const Index* index : fragmented(connection)) {
        const bool owed =
            connection
                .selectOne<bool>("SELECT EXISTS (SELECT 1 FROM setting WHERE key = ?)",
                                 index->owedKey)
                .value_or(false);
        // A merge under way goes on; only a new one starts by putting every segment on one level.
        if (!owed) setOwed(connection, *index, "start");
      }
    });
  }
  return isOwed(db);
}

void SearchPurge::withoutSecureDelete(Connection& connection, const std::function<void()>& write) {
  for (const Index& index : kIndexes) setSecureDelete(connection, index, false);
  // On an error the rollback takes the option back, and the tables reread it.
  write();
  for (const Index& index : kIndexes) {
    setSecureDelete(connection, index, true);
    setOwed(connection, index, "start");
  }
}

void SearchPurge::removeAll(Connection& connection) {
  // The trigger would take each row out of both indexes in turn; it is put back as it was.
  const auto trigger = connection.selectOne<std::string>(
      "SELECT sql FROM sqlite_schema WHERE type = 'trigger' AND name = 'note_search_content_ad'");
  if (!trigger) throw std::runtime_error("the search content's delete trigger is missing");
  connection.execute("DROP TRIGGER note_search_content_ad");
  connection.execute("DELETE FROM note_search_content");
  connection.execute(*trigger);
  for (const Index& index : kIndexes) emptyIndex(connection, index);
}

void SearchPurge::removeInBulk(Connection& connection, std::size_t notes,
                               const std::function<void()>& remove) {
  const auto contentRows = [&] {
    return static_cast<std::size_t>(
        connection.selectOne<std::int64_t>("SELECT count(*) FROM note_search_content").value_or(0));
  };
  if (notes < kBulkRemovalNotes || notes * kBulkRemovalShare < contentRows()) return remove();
  for (const Index& index : kIndexes) setSecureDelete(connection, index, false);
  remove();
  const bool empty = contentRows() == 0;
  for (const Index& index : kIndexes) {
    empty ? emptyIndex(connection, index) : mergeWhole(connection, index);
    setSecureDelete(connection, index, true);
  }
}

bool SearchPurge::isOwed(const AppDatabase& db) {
  return db.read([](Connection& connection) {
    return connection
        .selectOne<bool>("SELECT EXISTS (SELECT 1 FROM setting WHERE key IN (?, ?))",
                         kIndexes[0].owedKey, kIndexes[1].owedKey)
        .value_or(false);
  });
}

SearchPurge::StepResult SearchPurge::step(const AppDatabase& db, int pages,
                                          const std::atomic<bool>& stop,
                                          const std::function<void()>& whileStepping) {
  bool gaveWay = false;
  try {
    const bool more = db.write([&](Connection& connection) {
      const MergeStepYield yield(connection, *db.pool(), stop, whileStepping, gaveWay);
      bool owed = false;
      for (const Index& index : kIndexes) {
        const auto state = connection.selectOne<std::string>(
            "SELECT value FROM setting WHERE key = ?", index.owedKey);
        if (!state) continue;
        // A negative count first puts every segment on one level, so the merge takes in the
        // segments holding the old entries; positive counts then carry that merge on.
        const bool start = *state == "start";
        const std::int64_t before = totalChanges(connection);
        ftsCommand(connection, index, "merge", start ? -pages : pages);
        // Fewer than two rows changed: the merge found nothing left to do.
        if (totalChanges(connection) - before < 2) {
          setAutomerge(connection, index, kAutomergeDefault);
          connection.execute("DELETE FROM setting WHERE key = ?", index.owedKey);
          continue;
        }
        if (start) {
          setAutomerge(connection, index, 0);
          setOwed(connection, index, "merge");
        }
        owed = true;
      }
      return owed;
    });
    return more ? StepResult::more : StepResult::done;
  } catch (...) {
    // The write rolled back: the merge is owed as it was before the step.
    if (gaveWay) return StepResult::gaveWay;
    throw;
  }
}

bool SearchPurge::step(const AppDatabase& db, int pages) {
  const std::atomic<bool> stop = false;
  return step(db, pages, stop) != StepResult::done;
}

std::chrono::milliseconds SearchPurge::backOff(int gaveWayInARow) {
  std::chrono::milliseconds length = firstBackOff;
  for (int i = 1; i < gaveWayInARow && length < longestBackOff; ++i) length *= 2;
  return std::min(length, longestBackOff);
}

bool SearchPurge::run(const AppDatabase& db, const std::atomic<bool>& stop,
                      std::chrono::milliseconds pause, int pages) {
  return run(db, stop, pause, pages, BackgroundPacing(std::nullopt));
}

bool SearchPurge::run(const AppDatabase& db, const std::atomic<bool>& stop,
                      std::chrono::milliseconds pause, int pages, const BackgroundPacing& pacing,
                      const std::function<void()>& whileStepping) {
  if (!oweMergeWhenFragmented(db)) return true;
  // A full merge reads and writes each index once: the pages it passes are not kept.
  const SqliteHeapBound bound(SqliteHeapBound::kBulkWorkBytes);
  int gaveWayInARow = 0;
  for (;;) {
    pacing.beforeStep(stop);
    if (stop.load()) return false;
    // Behind a long read (a backup's snapshot) each step would only lengthen the log, and
    // whoever closes the library last would then have to copy all of it back before ending.
    if (logHeldByARead(db, kHeldLogPages)) {
      if (!pacing.holdFor(heldLogLook, stop)) return false;
      continue;
    }
    switch (step(db, pages, stop, whileStepping)) {
      case StepResult::done:
        return true;
      case StepResult::more:
        gaveWayInARow = 0;
        std::this_thread::sleep_for(pause);
        break;
      case StepResult::gaveWay:
        if (!pacing.holdFor(backOff(++gaveWayInARow), stop)) return false;
        break;
    }
  }
}

}  // namespace kivo
