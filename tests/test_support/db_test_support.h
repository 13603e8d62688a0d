#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_database.h"

namespace kivo::test {

// Runs one statement in a write and returns the rows changed.
template <class... Args>
int exec(const AppDatabase& db, const char* sql, const Args&... args) {
  return db.write([&](Connection& c) { return c.execute(sql, args...); });
}

// The first column of the first row of a query, read in its own read.
template <class T, class... Args>
std::optional<T> scalar(const AppDatabase& db, const char* sql, const Args&... args) {
  return db.read([&](Connection& c) { return c.selectOne<T>(sql, args...); });
}

// The first column of every row of a query as text, in the query's order.
template <class... Args>
std::vector<std::string> textColumn(const AppDatabase& db, std::string_view sql,
                                    const Args&... args) {
  return db.read([&](Connection& c) {
    std::vector<std::string> values;
    auto s = c.prepare(sql);
    s.bindAll(args...);
    while (s.step()) values.push_back(s.columnText(0));
    return values;
  });
}

// Another process's connection holding the library's write lock until `release` or the end of
// its scope; writes elsewhere wait for it up to their busy timeout.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("could not take the write lock of " + file.string());
    }
  }
  ~WriteLockHolder() { release(); }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kivo::test
