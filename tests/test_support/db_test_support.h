#pragma once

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

}  // namespace kivo::test
