#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/app_database.h"
#include "foundation/timestamp.h"
#include "readside/library_queries.h"
#include "store/note_rows.h"
#include "store/note_store.h"

namespace kivo::test {

inline Timestamp utc(const char* text) { return *parseTimestamp(text); }

// A library in memory for the read side and quick open, with a clock fixed on a day of a
// daylight-saving change in Berlin: the day runs from 2026-03-28 23:00 to 2026-03-29 22:00 UTC
// (23 hours).
class LibraryTest : public ::testing::Test {
 protected:
  const Timestamp now = utc("2026-03-29 12:00:00.000");
  const SearchCalendar calendar{"Europe/Berlin"};
  AppDatabase db = AppDatabase::inMemory();
  // When `add` dates a note without a date of its own.
  Timestamp addedAt = utc("2026-03-20 10:00:00.000");

  // A note with its derived rows, created and modified at `at` (default: addedAt).
  void add(const std::string& id, const std::string& text,
           std::optional<Timestamp> at = std::nullopt) {
    const Timestamp when = at.value_or(addedAt);
    db.write([&](Connection& c) {
      NoteRows::insertNote(c, id, text, when);
      c.execute("UPDATE note SET modifiedAt = ?, createdAt = ? WHERE id = ?", when, when, id);
    });
  }
  template <class... Args>
  void sql(const char* statement, const Args&... args) {
    db.write([&](Connection& c) { c.execute(statement, args...); });
  }
  void pinToTag(const std::string& id, const std::string& tagKey) {
    sql("INSERT INTO note_pin (noteId, tagId) SELECT ?, id FROM tag WHERE pathKey = ?", id, tagKey);
  }

  std::vector<NoteListItem> list(const SidebarScope& scope,
                                 const std::optional<Workspace>& workspace = std::nullopt,
                                 NoteSort sort = NoteSort::modifiedDescending) {
    return db.read([&](Connection& c) {
      return LibraryQueries::notes(scope, sort, workspace, now, calendar, c);
    });
  }
  static std::vector<std::string> ids(const std::vector<NoteListItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id);
    return out;
  }
  std::vector<std::string> sortedIds(const SidebarScope& scope,
                                     const std::optional<Workspace>& workspace = std::nullopt) {
    auto out = ids(list(scope, workspace));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The same library with notes dated now unless a test says otherwise, for quick open and
// completion, where recency counts.
class RecentLibraryTest : public LibraryTest {
 protected:
  RecentLibraryTest() { addedAt = now; }
};

}  // namespace kivo::test
