#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/statement.h"

namespace kivo {

// Names of tables, compared without copying the looked-up name.
using TableSet = std::set<std::string, std::less<>>;

// One SQLite connection with its prepared-statement cache. Used by one thread at a time:
// the pool hands it out for the length of a read or a write.
class Connection {
 public:
  enum class OpenMode { readWriteCreate, readWrite, readOnly };

  // Opens a database file (or ":memory:") and applies the library's connection settings:
  // foreign keys on, the busy timeout, secure delete.
  Connection(const std::string& path, OpenMode mode,
             std::chrono::milliseconds busyTimeout = std::chrono::seconds(5));
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement from the cache (prepared on first use). A statement already handed out and
  // not yet released is prepared afresh, so nested uses of one SQL text are safe.
  Statement prepare(std::string_view sql);
  // Runs one statement with the arguments bound in order; returns the rows changed.
  template <class... Args>
  int execute(std::string_view sql, const Args&... args) {
    return prepare(sql).bindAll(args...).run();
  }
  int executeWithValues(std::string_view sql, const std::vector<DatabaseValue>& values) {
    return prepare(sql).bindValues(values).run();
  }
  // Runs a script of statements without arguments (schema changes).
  void executeScript(std::string_view sql);

  // The first column of the first row, or nullopt when there is no row or it holds NULL.
  template <class T, class... Args>
  std::optional<T> selectOne(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    statement.bindAll(args...);
    if (!statement.step() || statement.isNull(0)) return std::nullopt;
    return statement.column<T>(0);
  }

  bool tableExists(std::string_view name);
  std::int64_t changes() const noexcept;
  std::int64_t lastInsertRowid() const noexcept;
  bool isInTransaction() const noexcept;
  sqlite3* handle() const noexcept { return db_; }

  // Records the tables that statements prepared from now on read (value observation).
  // Statements bypass the cache meanwhile, so each one reports its tables.
  void beginTrackingReads(TableSet* tables);
  void endTrackingReads();
  // Where reads are being recorded, or nullptr.
  TableSet* trackedReads() const noexcept { return readTables_; }
  // Tables changed since the last call (filled by SQLite's update hook), then forgets them.
  TableSet takeChangedTables();
  void forgetChangedTables() { changedTables_.clear(); }

  // Throws DatabaseError for a result code other than SQLITE_OK.
  void check(int rc, std::string_view sql = {}) const;

 private:
  static int authorize(void* self, int action, const char* a, const char* b, const char* database,
                       const char* trigger);
  static void updated(void* self, int operation, const char* database, const char* table,
                      sqlite3_int64 rowid);

  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<CachedStatement>, std::less<>> cache_;
  TableSet* readTables_ = nullptr;
  TableSet changedTables_;
};

}  // namespace kivo
