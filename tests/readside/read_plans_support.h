#pragma once

// What the tests of the read side's statements share: a statement's plan, and its rows as text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/app_database.h"
#include "readside/library_queries.h"

namespace kivo::test {

using Strings = std::vector<std::string>;

inline Strings planOf(const AppDatabase& db, const ReadStatement& statement) {
  return db.read([&](Connection& c) {
    Strings lines;
    auto plan = c.prepare("EXPLAIN QUERY PLAN " + statement.sql);
    plan.bindValues(statement.arguments);
    while (plan.step()) lines.push_back(plan.columnText(3));
    return lines;
  });
}

inline std::string joined(const Strings& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Every step over the note table, under any alias the statements give it, uses a covering
// index: no row of `note` is read, so neither is its text.
inline void expectNoNoteRowRead(const Strings& plan, const std::string& what) {
  for (const std::string& line : plan) {
    for (const char* alias : {"n ", "note ", "src "}) {
      for (const char* step : {"SCAN ", "SEARCH "}) {
        if (line.rfind(std::string(step) + alias, 0) != 0 &&
            line != std::string(step) + std::string(alias).substr(0, std::string(alias).size() - 1))
          continue;
        EXPECT_NE(line.find("COVERING INDEX"), std::string::npos)
            << what << ": reads note rows in\n"
            << joined(plan);
      }
    }
  }
}

// Every row of a statement, each value as text ("NULL" for none), in order.
inline std::vector<Strings> rowsOf(const AppDatabase& db, const ReadStatement& statement) {
  return db.read([&](Connection& c) {
    std::vector<Strings> rows;
    auto s = c.prepare(statement.sql);
    s.bindValues(statement.arguments);
    while (s.step()) {
      Strings row;
      for (int i = 0; i < s.columnCount(); ++i)
        row.push_back(s.column<std::optional<std::string>>(i).value_or("NULL"));
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

}  // namespace kivo::test
