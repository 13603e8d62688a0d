/*
 * Gives tests a library in memory with a fixed present moment and a short way to add notes.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/app_database.h"
#include "foundation/timestamp.h"
#include "store/note_store.h"

namespace kivo::test {

// Dereferences the parsed result unchecked, so the text must be a valid timestamp.
inline Timestamp utc(const char* text) { return *parseTimestamp(text); }

// A library in memory; notes are written with their derived rows and a chosen date.
class LibraryTest : public ::testing::Test {
 protected:
  const Timestamp now = utc("2026-03-29 12:00:00.000");
  AppDatabase db = AppDatabase::inMemory();

  // Sets both dates to the same moment; a test that needs them to differ changes one with sql.
  void add(const std::string& id, const std::string& text,
           std::optional<Timestamp> at = std::nullopt) {
    const Timestamp when = at.value_or(now);
    db.write([&](Connection& c) {
      NoteStore::insertNote(c, id, text, when);
      c.execute("UPDATE note SET modifiedAt = ?, createdAt = ? WHERE id = ?", when, when, id);
    });
  }
  template <class... Args>
  void sql(const char* statement, const Args&... args) {
    db.write([&](Connection& c) { c.execute(statement, args...); });
  }
};

}  // namespace kivo::test
