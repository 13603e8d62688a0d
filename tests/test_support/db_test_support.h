#pragma once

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

}  // namespace kivo::test
