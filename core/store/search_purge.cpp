#include "store/search_purge.h"

#include <string>
#include <thread>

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

void setSecureDelete(Connection& connection, const Index& index, bool on) {
  // The option command flushes what the table holds back first, under the old setting.
  connection.execute(std::string("INSERT INTO ") + index.table + " (" + index.table +
                         ", rank) VALUES ('secure-delete', ?)",
                     on ? 1 : 0);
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

}  // namespace

void SearchPurge::withoutSecureDelete(Connection& connection, const std::function<void()>& write) {
  for (const Index& index : kIndexes) setSecureDelete(connection, index, false);
  // On an error the rollback takes the option back, and the tables reread it.
  write();
  for (const Index& index : kIndexes) {
    setSecureDelete(connection, index, true);
    setOwed(connection, index, "start");
  }
}

bool SearchPurge::isOwed(const AppDatabase& db) {
  return db.read([](Connection& connection) {
    return connection.selectOne<bool>(
               "SELECT EXISTS (SELECT 1 FROM setting WHERE key IN (?, ?))", kIndexes[0].owedKey,
               kIndexes[1].owedKey)
        .value_or(false);
  });
}

bool SearchPurge::step(const AppDatabase& db, int pages) {
  return db.write([&](Connection& connection) {
    bool owed = false;
    for (const Index& index : kIndexes) {
      const auto state = connection.selectOne<std::string>(
          "SELECT value FROM setting WHERE key = ?", index.owedKey);
      if (!state) continue;
      // A negative count first puts every segment on one level, so the merge takes in the
      // segments holding the old entries; positive counts then carry that merge on.
      const bool start = *state == "start";
      const std::int64_t before = totalChanges(connection);
      connection.execute(std::string("INSERT INTO ") + index.table + " (" + index.table +
                             ", rank) VALUES ('merge', ?)",
                         start ? -pages : pages);
      // Fewer than two rows changed: the merge found nothing left to do.
      if (totalChanges(connection) - before < 2) {
        connection.execute("DELETE FROM setting WHERE key = ?", index.owedKey);
        continue;
      }
      if (start) setOwed(connection, index, "merge");
      owed = true;
    }
    return owed;
  });
}

bool SearchPurge::run(const AppDatabase& db, const std::atomic<bool>& stop,
                      std::chrono::milliseconds pause, int pages) {
  while (!stop.load()) {
    if (!step(db, pages)) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

}  // namespace kivo
