// The plans of the read side on a library of this build: list, count and tag statements read
// their note columns from covering indexes (never a note row, whose text comes first), and a
// search starts from its full-text or tag matches while it finds what the compiled predicate
// alone finds.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "focus/focus_card.h"
#include "parser/note_type.h"
#include "readside/library_queries.h"
#include "readside/library_row_pages.h"
#include "readside/read_plans_support.h"
#include "search/search_parser.h"
#include "test_support/library_fixture.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

class ReadPlansTest : public LibraryTest {
 protected:
  void SetUp() override {
    add("a", "Alpha #work/projects\n- [ ] open");
    add("b", "Beta #idea", utc("2026-03-29 09:00:00.000"));
    add("c", "Template #template");
  }

  // The search's rows in the scope, newest first, by the plain predicate with no plan at all.
  ReadStatement plainSearch(const SearchExpr& expr, const SidebarScope& scope) const {
    const SearchFilter filter = SearchCompiler::compile(expr, now, calendar);
    const ScopeCondition c = LibraryQueries::scopeCondition(scope, now, calendar);
    ReadStatement plain{LibraryQueries::selectClause(c.pinnedExpression) + "\n" + filter.joins +
                            "\nWHERE (" + c.condition + ") AND " + filter.predicate +
                            LibraryQueries::orderClause(NoteSort::modifiedDescending),
                        c.pinnedArguments};
    plain.arguments.insert(plain.arguments.end(), c.arguments.begin(), c.arguments.end());
    plain.arguments.insert(plain.arguments.end(), filter.arguments.begin(), filter.arguments.end());
    return plain;
  }
};

TEST_F(ReadPlansTest, ListsCountsAndTagTreeReadNoNoteRow) {
  const SidebarScope scopes[] = {
      SidebarScope::notes(),
      SidebarScope::inbox(),
      SidebarScope::pinned(),
      SidebarScope::untagged(),
      SidebarScope::todo(),
      SidebarScope::today(),
      SidebarScope::locked(),
      SidebarScope::archive(),
      SidebarScope::trash(),
      SidebarScope::type(NoteType::idea),
      SidebarScope::tag("work/projects"),
  };
  for (const std::optional<Workspace>& workspace :
       {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work"))}) {
    const std::string in = workspace ? " in a workspace" : "";
    for (const SidebarScope& scope : scopes) {
      for (NoteSort sort : {NoteSort::modifiedDescending, NoteSort::titleAscending}) {
        expectNoNoteRowRead(
            planOf(db, LibraryQueries::listStatement(scope, sort, workspace, now, calendar)),
            "list of scope " + std::to_string(static_cast<int>(scope.kind)) + in);
      }
    }
    // The notes pass in id order and meet the members in that order: neither is sorted, over
    // all ids or a range of them.
    for (const IdRange& range : {IdRange{}, IdRange{"b", "c"}}) {
      const Strings countsPlan = planOf(db, LibraryQueries::countsStatement(workspace, range));
      expectNoNoteRowRead(countsPlan, "counts" + in);
      EXPECT_EQ(joined(countsPlan).find("TEMP B-TREE"), std::string::npos) << joined(countsPlan);
      for (const ReadStatement& members :
           LibraryQueries::countMembersStatements(workspace, range)) {
        const Strings plan = planOf(db, members);
        expectNoNoteRowRead(plan, "count members" + in);
        EXPECT_EQ(joined(plan).find("TEMP B-TREE"), std::string::npos) << joined(plan);
      }
    }
    // The tagged notes come from the key of their marks alone, not from the tag rows.
    const Strings tagged = planOf(db, LibraryQueries::countMembersStatements(workspace).back());
    EXPECT_NE(joined(tagged).find("COVERING INDEX sqlite_autoindex_note_tagged_1"),
              std::string::npos)
        << joined(tagged);
    expectNoNoteRowRead(planOf(db, LibraryQueries::tagTreeStatement(workspace)), "tag tree" + in);
    if (workspace)
      expectNoNoteRowRead(planOf(db, LibraryQueries::workspaceTagRowsStatement(*workspace)),
                          "workspace tag rows");
  }
}

TEST_F(ReadPlansTest, TheDefaultListNeedsNoSort) {
  const Strings plan =
      planOf(db, LibraryQueries::listStatement(SidebarScope::notes(), NoteSort::modifiedDescending,
                                               std::nullopt, now, calendar));
  EXPECT_EQ(joined(plan).find("TEMP B-TREE"), std::string::npos) << joined(plan);
  // Only the few notes with attachments are probed for them.
  EXPECT_NE(joined(plan).find("note_stats_on_attachments"), std::string::npos) << joined(plan);
}

// Pinned starts from the pinned notes and finds each by id, in every sort and workspace, its keys
// too: no step walks the notes of the location. A tag's pins are listed once, not asked per row.
TEST_F(ReadPlansTest, PinnedStartsFromThePinnedNotes) {
  for (const std::optional<Workspace>& workspace :
       {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work"))}) {
    for (const NoteSort sort : {NoteSort::modifiedDescending, NoteSort::titleAscending}) {
      for (const ReadStatement& read :
           {LibraryQueries::listStatement(SidebarScope::pinned(), sort, workspace, now, calendar),
            LibraryQueries::keysStatement(SidebarScope::pinned(), sort, workspace, now,
                                          calendar)}) {
        const Strings plan = planOf(db, read);
        expectNoNoteRowRead(plan, "pinned");
        ASSERT_FALSE(plan.empty());
        EXPECT_EQ(plan[0].rfind("SEARCH n USING COVERING INDEX note_on_id_list (id=?", 0), 0u)
            << joined(plan);
        EXPECT_NE(joined(plan).find("COVERING INDEX note_on_pinned_global (location=?)"),
                  std::string::npos)
            << joined(plan);
      }
    }
  }
  const Strings tag = planOf(
      db, LibraryQueries::keysStatement(SidebarScope::tag("work"), NoteSort::modifiedDescending,
                                        std::nullopt, now, calendar));
  EXPECT_NE(joined(tag).find("LIST SUBQUERY"), std::string::npos) << joined(tag);
  EXPECT_EQ(joined(tag).find("CORRELATED"), std::string::npos) << joined(tag);
}

// The next-up card runs its to-do query at every refresh: it starts from the notes with open
// to-dos and reads no note row.
TEST_F(ReadPlansTest, TheFocusCardsTodoQueryStartsFromOpenTodos) {
  const auto [sql, arguments] = FocusCard::todoNotesQuery();
  const Strings plan = planOf(db, {sql, arguments});
  expectNoNoteRowRead(plan, "focus card to-dos");
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan[0], "SCAN s USING INDEX note_stats_on_open_todos") << joined(plan);
}

// The counting and tag statements in their plain per-note form: what they mean, whatever
// shape the read side gives them.
ReadStatement plainCounts(const std::optional<Workspace>& workspace, Timestamp now,
                          const SearchCalendar& calendar) {
  auto [start, end] = calendar.dayRange(now);
  const std::string t =
      "(n.location = 'notes' AND NOT n.isLocked AND EXISTS (SELECT 1 FROM note_tag x\n"
      "  WHERE x.noteId = n.id AND x.tagId = (SELECT id FROM tag WHERE pathKey = 'template')))";
  std::string sql =
      "SELECT COALESCE(SUM(n.location = 'notes'), 0),\n"
      "  COALESCE(SUM(n.location = 'notes' AND (n.isPinnedGlobal\n"
      "    OR EXISTS (SELECT 1 FROM note_pin p WHERE p.noteId = n.id))), 0),\n"
      "  COALESCE(SUM(n.location = 'notes' AND NOT EXISTS (SELECT 1 FROM note_tag t\n"
      "    JOIN tag g ON g.id = t.tagId WHERE t.noteId = n.id\n"
      "    AND NOT (t.isDirect AND g.pathKey IN ('idea', 'log', 'ref')))), 0),\n"
      "  COALESCE(SUM(n.location = 'notes' AND COALESCE(s.openTodos, 0) > 0 AND NOT " +
      t +
      "), 0),\n"
      "  COALESCE(SUM(n.location = 'notes' AND n.modifiedAt >= ? AND n.modifiedAt < ? AND NOT " +
      t +
      "), 0),\n"
      "  COALESCE(SUM(n.location = 'notes' AND n.isLocked), 0),\n"
      "  COALESCE(SUM(n.location = 'archive'), 0), COALESCE(SUM(n.location = 'trash'), 0),\n"
      "  COALESCE(SUM(n.location = 'notes' AND n.noteType IS NULL AND NOT n.isLocked AND NOT " +
      t +
      "), 0),\n"
      "  COALESCE(SUM(n.location = 'notes' AND n.noteType = 'idea' AND NOT " +
      t +
      "), 0),\n"
      "  COALESCE(SUM(n.location = 'notes' AND n.noteType = 'log' AND NOT " +
      t +
      "), 0),\n"
      "  COALESCE(SUM(n.location = 'notes' AND n.noteType = 'reference' AND NOT " +
      t +
      "), 0)\n"
      "FROM note n LEFT JOIN note_stats s ON s.noteId = n.id";
  std::vector<DatabaseValue> arguments{std::move(start), std::move(end)};
  if (workspace) {
    const Workspace::Condition w = workspace->sqlCondition("n");
    sql += " WHERE " + w.sql;
    arguments.insert(arguments.end(), w.arguments.begin(), w.arguments.end());
  }
  return {sql, arguments};
}

ReadStatement plainTagTree(const std::optional<Workspace>& workspace) {
  std::string sql =
      "SELECT t.pathKey, t.displayPath, t.iconName, t.isPinned, COUNT(n.id) FROM tag t\n"
      "LEFT JOIN note_tag nt ON nt.tagId = t.id\n"
      "LEFT JOIN note n ON n.id = nt.noteId AND n.location = 'notes'";
  std::vector<DatabaseValue> arguments;
  if (workspace) {
    const Workspace::Condition w = workspace->sqlCondition("n");
    sql += " AND " + w.sql;
    arguments = w.arguments;
  }
  return {sql + "\nGROUP BY t.id ORDER BY t.id", arguments};
}

// The counts in the column order of plainCounts, as one row of text.
std::vector<Strings> countsRow(const AppDatabase& db, const std::optional<Workspace>& workspace,
                               Timestamp now, const SearchCalendar& calendar) {
  const SidebarCounts c = db.read([&](Connection& connection) {
    return LibraryQueries::counts(workspace, now, calendar, connection);
  });
  // Read by ranges of ids on other readers of a library file, the counts are the same.
  EXPECT_EQ(db.read([&](Connection& connection) {
    return LibraryQueries::parallelCounts(workspace, now, calendar, connection);
  }),
            c);
  Strings row;
  for (std::int64_t value : {c.notes, c.pinned, c.untagged, c.todo, c.today, c.locked, c.archive,
                             c.trash, c.inbox, c.ideas, c.logs, c.references})
    row.push_back(std::to_string(value));
  return {row};
}

// A library where every count and tag differs from its neighbours: templates inside and outside
// Notes, locked or not; type tags carried directly and through a subtag; pins global and by
// tag; notes archived and trashed with tags; open to-dos in templates and in trashed notes.
class RestatedReadsTest : public LibraryTest {
 protected:
  // A file, whose reads may share their snapshot with other readers.
  RestatedReadsTest() { db = AppDatabase(dir.path() / "Morvelin.sqlite"); }
  TempDir dir;

  void SetUp() override {
    const Timestamp today = utc("2026-03-29 09:00:00.000");
    add("n01", "Plain");
    add("n02", "Work #work\n- [ ] open", today);
    add("n03", "Project #work/projects #home\n- [x] done");
    add("n04", "Idea #idea", today);
    add("n05", "Idea below #idea/raw #work");
    add("n06", "Log #log\n- [ ] open");
    add("n07", "Reference #ref #work/projects", today);
    add("n08", "Template #template\n- [ ] open", today);
    add("n09", "Template idea #template #idea #work");
    add("n10", "Locked template #template #work", today);
    sql("UPDATE note SET isLocked = 1 WHERE id IN ('n10', 'n11')");
    add("n11", "Locked #home\n- [ ] open");
    add("n12", "Archived #work #idea\n- [ ] open");
    add("n13", "Trashed #work/projects #template\n- [ ] open", today);
    add("n14", "Trashed plain");
    sql("UPDATE note SET location = 'archive' WHERE id = 'n12'");
    sql("UPDATE note SET location = 'trash' WHERE id IN ('n13', 'n14')");
    sql("UPDATE note SET isLocked = 1 WHERE id = 'n11'");
    sql("UPDATE note SET isPinnedGlobal = 1 WHERE id IN ('n01', 'n12')");
    pinToTag("n03", "work");
    pinToTag("n05", "work");
    pinToTag("n01", "home");
    sql("INSERT INTO tag (id, pathKey, displayPath, isPinned) VALUES ('t-empty', 'empty', "
        "'Empty', 1)");
    // Untagged for all their note-type tags, and tagged through a type tag's subtag.
    add("n20", "Idea and log #idea #log");
    add("n21", "Raw idea #idea/raw");
  }
};

TEST_F(RestatedReadsTest, CountsAndTagRowsEqualTheirPlainForm) {
  for (const std::optional<Workspace>& workspace :
       {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work")),
        std::optional<Workspace>(Workspace("Work/Projects")),
        std::optional<Workspace>(Workspace("idea")),
        std::optional<Workspace>(Workspace("missing"))}) {
    const std::string in = workspace ? " in workspace " + workspace->path() : "";
    const std::vector<Strings> counts = rowsOf(db, plainCounts(workspace, now, calendar));
    EXPECT_EQ(countsRow(db, workspace, now, calendar), counts) << "counts" << in;
    EXPECT_EQ(rowsOf(db, LibraryQueries::tagTreeStatement(workspace)),
              rowsOf(db, plainTagTree(workspace)))
        << "tag rows" << in;
    // Inside a workspace the tree counts its tag rows itself.
    db.read([&](Connection& connection) {
      EXPECT_EQ(LibraryQueries::tagTree(workspace, connection),
                LibraryQueries::tagTreeFrom(plainTagTree(workspace), workspace, connection))
          << "tag tree" << in;
    });
  }
  // The fixture reaches every count: none of them is the trivial zero.
  const std::vector<Strings> counts = rowsOf(db, plainCounts(std::nullopt, now, calendar));
  ASSERT_EQ(counts.size(), 1u);
  for (const std::string& value : counts[0]) EXPECT_NE(value, "0") << joined(counts[0]);
}

// Every list, in every workspace and sort, gives the rows of its plain form, which joins every
// note's statistics; the fixture's statistics set images, files and a first image apart.
TEST_F(RestatedReadsTest, ListsEqualTheirPlainForm) {
  sql("UPDATE note_stats SET hasImages = 1, firstImage = 'a.png' WHERE noteId IN ('n02', 'n13')");
  sql("UPDATE note_stats SET hasFiles = 1 WHERE noteId IN ('n03', 'n05')");
  sql("UPDATE note_stats SET firstImage = 'b.png' WHERE noteId = 'n07'");
  const SidebarScope scopes[] = {
      SidebarScope::notes(),     SidebarScope::inbox(),
      SidebarScope::pinned(),    SidebarScope::untagged(),
      SidebarScope::todo(),      SidebarScope::today(),
      SidebarScope::locked(),    SidebarScope::archive(),
      SidebarScope::trash(),     SidebarScope::type(NoteType::idea),
      SidebarScope::tag("work"),
  };
  std::size_t withAttachments = 0;
  for (const std::optional<Workspace>& workspace :
       {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work"))}) {
    for (const SidebarScope& scope : scopes) {
      for (NoteSort sort : {NoteSort::modifiedDescending, NoteSort::titleAscending}) {
        ScopeCondition c = LibraryQueries::scopeCondition(scope, now, calendar);
        LibraryQueries::restrictToWorkspace(c, workspace);
        std::vector<DatabaseValue> values = c.pinnedArguments;
        values.insert(values.end(), c.arguments.begin(), c.arguments.end());
        const ReadStatement plain{LibraryQueries::selectClause(c.pinnedExpression) +
                                      " LEFT JOIN note_stats s ON s.noteId = n.id\nWHERE " +
                                      c.condition + LibraryQueries::orderClause(sort),
                                  values};
        const std::vector<Strings> rows = rowsOf(db, plain);
        const std::string what =
            "scope " + std::to_string(static_cast<int>(scope.kind)) + (workspace ? " in work" : "");
        EXPECT_EQ(rowsOf(db, LibraryQueries::listStatement(scope, sort, workspace, now, calendar)),
                  rows)
            << what;
        db.read([&](Connection& connection) {
          EXPECT_EQ(LibraryQueries::notes(scope, sort, workspace, now, calendar, connection),
                    LibraryQueries::fetchItems(connection, plain.sql, plain.arguments))
              << what;
        });
        for (const Strings& row : rows) withAttachments += row[7] == "1" || row[8] != "NULL";
      }
    }
  }
  EXPECT_GT(withAttachments, 0u);
}

// A long list reads the attachment columns of all notes at once instead of row by row; its rows
// are still those of the plain form, notes with attachments outside the list included.
TEST_F(RestatedReadsTest, ALongListEqualsItsPlainForm) {
  sql("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2500)\n"
      "INSERT INTO note (id, text, title, subtitle, createdAt, modifiedAt, location)\n"
      "SELECT printf('bulk%04d', i), 'Bulk', 'Bulk ' || i, 'row ' || i,\n"
      "  '2026-03-01 10:00:00.000', strftime('%Y-%m-%d %H:%M:%f', 1772000000 + i, 'unixepoch'),\n"
      "  CASE WHEN i % 10 = 0 THEN 'archive' ELSE 'notes' END FROM k");
  sql("INSERT INTO note_stats (noteId, hasImages, hasFiles, firstImage)\n"
      "SELECT id, CAST(substr(id, 5) AS INTEGER) % 7 = 0, CAST(substr(id, 5) AS INTEGER) % 11 = "
      "0,\n"
      "  CASE WHEN CAST(substr(id, 5) AS INTEGER) % 7 = 0 THEN 'p' || id || '.png' END\n"
      "FROM note WHERE id LIKE 'bulk%'");
  for (const SidebarScope& scope : {SidebarScope::notes(), SidebarScope::inbox()}) {
    const ScopeCondition c = LibraryQueries::scopeCondition(scope, now, calendar);
    std::vector<DatabaseValue> values = c.pinnedArguments;
    values.insert(values.end(), c.arguments.begin(), c.arguments.end());
    const std::string plain = LibraryQueries::selectClause(c.pinnedExpression) +
                              " LEFT JOIN note_stats s ON s.noteId = n.id\nWHERE " + c.condition +
                              LibraryQueries::orderClause(NoteSort::modifiedDescending);
    db.read([&](Connection& connection) {
      const std::vector<NoteListItem> expected =
          LibraryQueries::fetchItems(connection, plain, values);
      ASSERT_GT(expected.size(), 2'000u);
      EXPECT_EQ(LibraryQueries::notes(scope, NoteSort::modifiedDescending, std::nullopt, now,
                                      calendar, connection),
                expected)
          << static_cast<int>(scope.kind);
    });
  }
}

// The list's dates equal what the general parser reads from the same texts, whichever form
// they take and whether or not a row shares its day with the row before it.
class ListDatesTest : public LibraryTest {
 protected:
  void note(const std::string& id, const std::string& modified, const std::string& created) {
    sql("INSERT INTO note (id, text, modifiedAt, createdAt) VALUES (?, '', ?, ?)", id, modified,
        created);
  }
  // Both the list and its keys refuse the stored day, as the parser does.
  void expectRefused(const std::string& day) {
    EXPECT_THROW(list(SidebarScope::notes()), DatabaseError) << day;
    EXPECT_THROW(db.read([&](Connection& c) {
      return LibraryQueries::listKeys(SidebarScope::notes(), NoteSort::modifiedDescending,
                                      std::nullopt, now, calendar, c);
    }),
                 DatabaseError)
        << day;
  }
};

TEST_F(ListDatesTest, DatesEqualTheGeneralParse) {
  // Listed newest first; neighbours share a day or cross one, in each column apart.
  const std::pair<const char*, const char*> dates[] = {
      {"2262-04-11 23:47:15.000", "2262-04-11 00:00:00.000"},  // the last second a date holds
      {"2255-03-14 16:00:00.000", "2255-03-14 15:59:59.999"},
      {"2026-03-30 00:00:00.000", "2026-03-29 23:59:60.999"},  // a leap second
      {"2026-03-29 23:59:59.999", "2026-03-29 09:00:00.000"},
      {"2026-03-29 09:00:00.000", "2026-03-29T09:00:00.000Z"},
      {"2026-03-29 08:15:30.250", "2026-03-29 08:15:30"},
      {"2026-03-29 08:00:00.123456789", "2026-03-29 08:00:00.5"},
      {"2026-03-29 07:00:00.001", "2026-03-28 07:00:00.001"},
      {"2026-03-28 23:00:00.000", "2026-03-29 07:00:00.001"},
      {"2024-02-29 12:00:00.000", "2024-02-29 12:00:00.000"},  // a leap day
      {"1970-01-01 00:00:00.000", "1969-12-31 23:59:59.999"},
      {"1969-12-31 23:59:59.999", "1969-12-31 00:00:00.001"},
      {"1700-01-01 00:00:00.001", "1700-01-01 00:00:00.000"},
  };
  int next = 0;
  for (const auto& [modified, created] : dates)
    note("d" + std::to_string(next++), modified, created);
  // So do the list's keys, which read the same texts.
  const std::vector<NoteListKey> keys = db.read([&](Connection& c) {
    return LibraryQueries::listKeys(SidebarScope::notes(), NoteSort::modifiedDescending,
                                    std::nullopt, now, calendar, c);
  });
  ASSERT_EQ(keys.size(), std::size(dates));
  for (std::size_t i = 0; i < std::size(dates); ++i) {
    EXPECT_EQ(keys[i].modifiedAt, *parseTimestamp(dates[i].first)) << dates[i].first;
    EXPECT_EQ(keys[i].createdAt, *parseTimestamp(dates[i].second)) << dates[i].second;
  }
  sql("INSERT INTO note (id, text, modifiedAt, createdAt) VALUES ('n', '', 1700000000.25, "
      "1700000000)");
  const std::vector<NoteListItem> items = list(SidebarScope::notes());
  ASSERT_EQ(items.size(), std::size(dates) + 1);
  for (std::size_t i = 0; i < std::size(dates); ++i) {
    const NoteListItem& item = items[i];
    ASSERT_EQ(item.id, "d" + std::to_string(i));
    ASSERT_TRUE(parseTimestamp(dates[i].first) && parseTimestamp(dates[i].second)) << item.id;
    EXPECT_EQ(item.modifiedAt, *parseTimestamp(dates[i].first)) << dates[i].first;
    EXPECT_EQ(item.createdAt, *parseTimestamp(dates[i].second)) << dates[i].second;
  }
  EXPECT_EQ(items.back().modifiedAt, timestampFromMilliseconds(1'700'000'000'250));
  EXPECT_EQ(items.back().createdAt, timestampFromMilliseconds(1'700'000'000'000));
}

// A time the parser refuses is refused even on a day the row before it already gave.
TEST_F(ListDatesTest, ARefusedTimeOnAKnownDayIsStillAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-29 09:00:00.000", "2026-03-29 24:00:00.000"},
      {"2026-03-29 09:00:00.000", "2026-03-29 09:60:00.000"},
      {"2026-03-29 09:00:00.000", "2026-03-29 09:00:61.000"},
      {"2026-03-29 09:00:00.000", "2026-03-29 09:00:00.00x"},
      {"2262-04-11 00:00:00.000", "2262-04-11 23:59:59.000"},  // past what a date holds
  };
  for (const auto& [known, refused] : cases) {
    ASSERT_FALSE(parseTimestamp(refused)) << refused;
    ASSERT_TRUE(parseTimestamp(known)) << known;
    sql("DELETE FROM note");
    note("first", "2026-03-31 00:00:00.000", known);
    note("second", "2026-03-30 00:00:00.000", refused);
    expectRefused(refused);
  }
}

// A day no calendar has, in the stored form, is refused as the parser refuses it, whether it
// follows a day the reader knows or opens the list.
TEST_F(ListDatesTest, ARefusedDayIsStillAnError) {
  const char* const refused[] = {"2026-02-30 09:00:00.000", "2025-02-29 09:00:00.000",
                                 "2026-04-31 09:00:00.000", "2026-13-01 09:00:00.000",
                                 "2026-00-10 09:00:00.000", "2026-03-00 09:00:00.000",
                                 "2026-0x-10 09:00:00.000"};
  for (const char* day : refused) {
    ASSERT_FALSE(parseTimestamp(day)) << day;
    for (const bool afterKnownDay : {false, true}) {
      sql("DELETE FROM note");
      if (afterKnownDay) note("first", "2026-03-31 00:00:00.000", "2026-03-28 00:00:00.000");
      note("second", "2026-03-30 00:00:00.000", day);
      expectRefused(day);
    }
  }
}

// The same nodes as in the tag tree, with a count wherever the tree has one.
void expectSameShape(const std::vector<TagNode>& shape, const std::vector<TagNode>& tree,
                     const std::string& what) {
  ASSERT_EQ(shape.size(), tree.size()) << what;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const std::string at = what + " at " + tree[i].id;
    EXPECT_EQ(shape[i].id, tree[i].id) << at;
    EXPECT_EQ(shape[i].path, tree[i].path) << at;
    EXPECT_EQ(shape[i].name, tree[i].name) << at;
    EXPECT_EQ(shape[i].isPinned, tree[i].isPinned) << at;
    EXPECT_EQ(shape[i].iconName, tree[i].iconName) << at;
    EXPECT_EQ(shape[i].noteCount > 0, tree[i].noteCount > 0) << at;
    expectSameShape(shape[i].children, tree[i].children, at);
  }
}

TEST_F(RestatedReadsTest, TheTagTreesShapeIsTheTagTree) {
  // A tag whose only note is trashed, an icon, and a pinned tag without notes.
  add("n15", "Gone #gone/deep");
  sql("UPDATE note SET location = 'trash' WHERE id = 'n15'");
  sql("UPDATE tag SET iconName = 'star' WHERE pathKey = 'home'");
  for (const std::optional<Workspace>& workspace :
       {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work"))}) {
    db.read([&](Connection& connection) {
      expectSameShape(LibraryQueries::tagTreeShape(workspace, connection),
                      LibraryQueries::tagTree(workspace, connection),
                      workspace ? "in work" : "everywhere");
    });
  }
}

// Rows the indexer would not write, and a library without note-type tags: the counts still
// agree, whichever way a note's tag rows and dates are read.
TEST_F(RestatedReadsTest, CountsAgreeForRowsTheIndexerWouldNotWrite) {
  const struct {
    const char* what;
    const char* edit;
  } cases[] = {
      {"a type tag inherited alone", "UPDATE note_tag SET isDirect = 0 WHERE noteId = 'n04'"},
      {"only inherited rows", "UPDATE note_tag SET isDirect = 0 WHERE noteId IN ('n02', 'n11')"},
      {"a subtag's row without its parent's",
       "DELETE FROM note_tag WHERE noteId = 'n21' AND isDirect = 0"},
      // Any true value is direct: a count that tells direct rows by "= 1" would differ.
      {"a direct flag stored as another true value",
       "UPDATE note_tag SET isDirect = 2 WHERE noteId IN ('n04', 'n05', 'n20')"},
      {"no note-type tag", "DELETE FROM tag WHERE pathKey IN ('idea', 'log', 'ref')"},
      {"no tag row", "DELETE FROM note_tag"},
      {"dates stored as a number and as a blob",
       "UPDATE note SET modifiedAt = CASE id WHEN 'n02' THEN 1774778400\n"
       "  ELSE CAST('2026-03-29 09:00:00.000' AS BLOB) END WHERE id IN ('n02', 'n04')"},
      {"a date of today in another form",
       "UPDATE note SET modifiedAt = '2026-03-29T09:00' "
       "WHERE id = 'n03'"},
  };
  for (const auto& step : cases) {
    sql(step.edit);
    for (const std::optional<Workspace>& workspace :
         {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work"))}) {
      EXPECT_EQ(countsRow(db, workspace, now, calendar),
                rowsOf(db, plainCounts(workspace, now, calendar)))
          << step.what << (workspace ? " in work" : "");
    }
  }
}

// The counts of ranges of ids, however the bounds fall, add up to the counts of all notes.
TEST_F(RestatedReadsTest, CountsOfRangesOfIdsAddUp) {
  const std::vector<std::vector<std::string>> boundSets = {
      LibraryQueries::idBounds("n01", "n21", 4),
      {"n05"},
      {"n1", "n2"},
      {"a", "z"},
      {"n10", "n10x", "n11"}};
  for (const std::optional<Workspace>& workspace :
       {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work"))}) {
    for (const std::vector<std::string>& bounds : boundSets) {
      db.read([&](Connection& c) {
        std::vector<IdRange> ranges(bounds.size() + 1);
        for (std::size_t i = 0; i < bounds.size(); ++i) {
          ranges[i].to = bounds[i];
          ranges[i + 1].from = bounds[i];
        }
        std::vector<std::int64_t> total(12, 0);
        for (const IdRange& range : ranges) {
          const SidebarCounts p = LibraryQueries::counts(workspace, now, calendar, c, range);
          const std::int64_t values[] = {p.notes, p.pinned, p.untagged, p.todo,
                                         p.today, p.locked, p.archive,  p.trash,
                                         p.inbox, p.ideas,  p.logs,     p.references};
          for (std::size_t i = 0; i < total.size(); ++i) total[i] += values[i];
        }
        const SidebarCounts all = LibraryQueries::counts(workspace, now, calendar, c);
        EXPECT_EQ(total,
                  (std::vector<std::int64_t>{all.notes, all.pinned, all.untagged, all.todo,
                                             all.today, all.locked, all.archive, all.trash,
                                             all.inbox, all.ideas, all.logs, all.references}))
            << bounds.size() << " bounds from " << bounds[0] << (workspace ? " in work" : "");
      });
    }
  }
}

// A note written after the read began is not counted by the other readers either.
TEST_F(RestatedReadsTest, CountsReadInParallelKeepToTheReadsSnapshot) {
  const SidebarCounts before = db.read([&](Connection& c) {
    const SidebarCounts counts = LibraryQueries::counts(std::nullopt, now, calendar, c);
    add("n15", "Written meanwhile #work\n- [ ] open", now);
    add("n30", "Written meanwhile too");
    EXPECT_EQ(LibraryQueries::parallelCounts(std::nullopt, now, calendar, c), counts);
    return counts;
  });
  const SidebarCounts after = db.read([&](Connection& c) {
    return LibraryQueries::parallelCounts(std::nullopt, now, calendar, c);
  });
  EXPECT_EQ(after.notes, before.notes + 2);
  EXPECT_EQ(after.todo, before.todo + 1);
  EXPECT_EQ(after.untagged, before.untagged + 1);
}

// Bounds split the ids between the first and the last, ascending, as ASCII text.
TEST(IdBounds, SplitTheIdsBetweenTheFirstAndTheLast) {
  const struct {
    std::string first, last;
    std::size_t parts, bounds;
  } cases[] = {
      {"note-0", "note-99999", 4, 3},
      {"0190f3a2-7b1c-7000-8000-000000000000", "0190f3a9-0000-7fff-bfff-ffffffffffff", 4, 3},
      {"a", "b", 4, 3},
      {"n01", "n21", 2, 1},
      {"same", "same", 4, 0},
      {"z", "a", 4, 0},
      {"a", "a\x01", 4, 0},
      // Bytes beyond ASCII are not told apart: such ids are counted in one part.
      {"\xc3\xa9t\xc3\xa9",
       "\xc3\xbc"
       "ber",
       4, 0},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> bounds = LibraryQueries::idBounds(c.first, c.last, c.parts);
    EXPECT_EQ(bounds.size(), c.bounds) << c.first << " to " << c.last;
    std::string previous = c.first;
    for (const std::string& bound : bounds) {
      EXPECT_GT(bound, previous) << c.first << " to " << c.last;
      EXPECT_LE(bound, c.last) << c.first << " to " << c.last;
      EXPECT_EQ(bound.find('\0'), std::string::npos);
      previous = bound;
    }
  }
}

TEST_F(RestatedReadsTest, AnEmptyLibraryCountsZeroes) {
  sql("DELETE FROM note");
  for (const std::optional<Workspace>& workspace :
       {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work"))}) {
    EXPECT_EQ(countsRow(db, workspace, now, calendar),
              rowsOf(db, plainCounts(workspace, now, calendar)));
    EXPECT_EQ(rowsOf(db, LibraryQueries::tagTreeStatement(workspace)),
              rowsOf(db, plainTagTree(workspace)));
  }
}

ReadStatement page(std::string_view query, const SidebarScope& scope, Timestamp now,
                   const SearchCalendar& calendar) {
  const auto p = LibraryQueries::pageStatement(SearchParser::parseExpression(query, "en_US"), scope,
                                               NoteSort::modifiedDescending, std::nullopt, now,
                                               calendar, 50, 0);
  return {p.sql, p.arguments};
}

// The notes are reached by identifier from the list of matches, which the full-text or tag
// index (or, for a short term, one pass over the search content) gives first.
TEST_F(ReadPlansTest, SearchesStartFromTheirMatches) {
  const struct {
    const char* query;
    const char* matches;        // the step that lists the matches
    std::size_t fullTextScans;  // each match is run once, by its lookup
  } cases[] = {
      {"alpha", "SCAN note_fts_trigram VIRTUAL TABLE", 1},
      {"alpha beta", "SCAN note_fts_trigram VIRTUAL TABLE", 2},
      {"\"alpha\"", "SCAN note_fts VIRTUAL TABLE", 1},
      {"#work", "SEARCH nt USING COVERING INDEX note_tag_on_tag_note (tagId=?)", 0},
      {"al", "SCAN c", 0},
  };
  for (const auto& c : cases) {
    const Strings plan = planOf(db, page(c.query, SidebarScope::notes(), now, calendar));
    expectNoNoteRowRead(plan, c.query);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan[0].rfind("SEARCH n USING COVERING INDEX note_on_id_list (id=?", 0), 0u)
        << c.query << "\n"
        << joined(plan);
    EXPECT_EQ(plan[1].rfind("LIST SUBQUERY", 0), 0u) << c.query << "\n" << joined(plan);
    EXPECT_NE(joined(plan).find(c.matches), std::string::npos) << c.query << "\n" << joined(plan);
    const auto scans = static_cast<std::size_t>(std::count_if(
        plan.begin(), plan.end(),
        [](const std::string& line) { return line.find("VIRTUAL TABLE") != std::string::npos; }));
    EXPECT_EQ(scans, c.fullTextScans) << c.query << "\n" << joined(plan);
    // A full-text match finds its note through the narrow index of search rowids.
    if (c.fullTextScans > 0) {
      EXPECT_NE(
          joined(plan).find("SEARCH c USING COVERING INDEX note_search_content_on_rowid (rowid=?)"),
          std::string::npos)
          << c.query << "\n"
          << joined(plan);
    }
    // Only the page's own rows look up their attachment columns, after the statement.
    EXPECT_EQ(joined(plan).find("note_stats"), std::string::npos) << c.query << "\n"
                                                                  << joined(plan);
  }
}

// A page of a common match walks the list in its order and stops when it is full; a rare match,
// no limit or a short term keeps starting from the matches. One match read whole whose notes are
// a fair part of the library is walked, tested against its list. The first pages are the same
// either way.
TEST_F(ReadPlansTest, ACommonMatchWalksTheListAndARareOneStartsFromItsMatches) {
  for (int i = 0; i < 60; ++i)
    add("r" + std::to_string(i),
        "Report " + std::to_string(i) + "\nquarterly numbers #weekly" +
            (i % 3 == 0 ? "\nlooks fine" : ""),
        utc("2026-03-10 10:00:00.000") + std::chrono::hours(i));
  add("x", "Xylophone report");
  using Plan = LibraryQueries::PagePlan;
  const struct {
    const char* query;
    std::optional<std::int64_t> limit;
    Plan plan;
  } cases[] = {
      {"report", 3, Plan::inListOrder},
      {"quarterly report", 3, Plan::inListOrder},
      {"\"numbers\"", 3, Plan::inListOrder},
      {"\"fine\"", 3, Plan::inListOrder},
      {"\"looks fine\"", 3, Plan::inListOrder},
      {"report", std::nullopt, Plan::fromMatches},
      {"xylophone", 3, Plan::fromMatches},
      {"report xylophone", 3, Plan::fromMatches},
      {"re", 3, Plan::fromMatches},
      {"#work", 3, Plan::fromMatches},
      {"#weekly", 3, Plan::inListOrder},
      {"#weekly report", 3, Plan::inListOrder},
      {"#work report", 3, Plan::fromMatches},
  };
  for (const auto& c : cases) {
    const SearchExpr expr = SearchParser::parseExpression(c.query, "en_US");
    std::vector<LibraryQueries::ListedMatch> matches;
    const Plan plan = db.read([&](Connection& connection) {
      return LibraryQueries::pagePlan(expr, now, calendar, c.limit, 0, connection, &matches);
    });
    EXPECT_EQ(plan, c.plan) << c.query;
    for (std::int64_t offset : {0, 3, 29}) {
      const auto page = [&](Plan p, const std::vector<LibraryQueries::ListedMatch>& listed = {}) {
        return LibraryQueries::pageStatement(expr, SidebarScope::notes(),
                                             NoteSort::modifiedDescending, std::nullopt, now,
                                             calendar, c.limit, offset, p, listed);
      };
      db.read([&](Connection& connection) {
        const auto walked = page(Plan::inListOrder), matched = page(Plan::fromMatches);
        const std::vector<NoteListItem> found = LibraryQueries::fetchPage(connection, walked);
        EXPECT_EQ(found, LibraryQueries::fetchPage(connection, matched))
            << c.query << " from " << offset;
        // The matches the plan listed, read on past the first ones when it chose to, are all
        // of them.
        const auto listed = page(plan, matches);
        EXPECT_EQ(found, LibraryQueries::fetchPage(connection, listed))
            << c.query << " listed, from " << offset;
        // A page of listed matches finds its notes by their ids and joins no search content.
        const bool allListed = plan == Plan::fromMatches && !matches.empty() &&
                               std::all_of(matches.begin(), matches.end(),
                                           [](const auto& m) { return m.has_value(); });
        if (allListed && std::string_view(c.query).find('#') == std::string_view::npos) {
          auto explain = connection.prepare("EXPLAIN QUERY PLAN " + listed.sql);
          explain.bindValues(listed.arguments);
          while (explain.step())
            EXPECT_EQ(explain.columnText(3).find("LEFT-JOIN"), std::string::npos)
                << c.query << ": " << explain.columnText(3);
        }
      });
    }
  }
  // Read on past its first matches, the phrase's list holds every one of its 20 notes.
  db.read([&](Connection& connection) {
    std::vector<LibraryQueries::ListedMatch> matches;
    LibraryQueries::pagePlan(SearchParser::parseExpression("\"looks fine\"", "en_US"), now,
                             calendar, 3, 0, connection, &matches);
    ASSERT_EQ(matches.size(), 1u);
    ASSERT_TRUE(matches[0]);
    EXPECT_EQ(matches[0]->size(), 20u);
  });
  // A walk in the list's own order stops at a full page and probes each full-text match at the
  // note's row ("=" in the index's plan), never listing every match; a walk sorted afterwards
  // tests every note of its scope and lists each match once.
  const struct {
    SidebarScope scope;
    NoteSort sort;
    std::optional<Workspace> workspace;
    bool inOrder;
  } walks[] = {
      {SidebarScope::notes(), NoteSort::modifiedDescending, std::nullopt, true},
      {SidebarScope::notes(), NoteSort::modifiedDescending, Workspace("weekly"), true},
      {SidebarScope::archive(), NoteSort::modifiedDescending, std::nullopt, true},
      {SidebarScope::notes(), NoteSort::titleAscending, std::nullopt, false},
      {SidebarScope::tag("weekly"), NoteSort::modifiedDescending, std::nullopt, false},
  };
  int listedWalks = 0, listedWalksOfSeveral = 0;
  for (const auto& walk : walks) {
    for (const char* query :
         {"report", "#weekly", "#weekly report", "\"fine\" -\"e-mail\"", "report \"numbers\""}) {
      const auto walked = LibraryQueries::pageStatement(
          SearchParser::parseExpression(query, "en_US"), walk.scope, walk.sort, walk.workspace, now,
          calendar, 3, 0, Plan::inListOrder);
      const Strings plan = planOf(db, {walked.sql, walked.arguments});
      const std::string shown = std::string(query) + " sorted " +
                                std::to_string(static_cast<int>(walk.sort)) + "\n" + joined(plan);
      expectNoNoteRowRead(plan, query);
      if (walk.inOrder) {
        EXPECT_EQ(joined(plan).find("TEMP B-TREE"), std::string::npos) << shown;
        EXPECT_EQ(joined(plan).find("LIST SUBQUERY"), std::string::npos) << shown;
      }
      for (const std::string& line : plan) {
        if (line.find("VIRTUAL TABLE") != std::string::npos) {
          EXPECT_EQ(line.find(":=") != std::string::npos, walk.inOrder) << shown;
        }
      }
      // Given every match read whole, one or several, the walk keeps the list's order and its
      // rows, testing each note against every list.
      const SearchExpr expr = SearchParser::parseExpression(query, "en_US");
      std::vector<LibraryQueries::ListedMatch> matches;
      const Plan chosen = db.read([&](Connection& connection) {
        return LibraryQueries::pagePlan(expr, now, calendar, 3, 0, connection, &matches);
      });
      if (matches.empty() ||
          !std::all_of(matches.begin(), matches.end(), [](const auto& m) { return m.has_value(); }))
        continue;
      if (chosen == Plan::inListOrder) {
        ++listedWalks;
        if (matches.size() > 1) ++listedWalksOfSeveral;
      }
      const auto listed =
          LibraryQueries::pageStatement(expr, walk.scope, walk.sort, walk.workspace, now, calendar,
                                        3, 0, Plan::inListOrder, matches);
      std::size_t tests = 0;
      for (std::size_t at = listed.sql.find("sorted_list_has"); at != std::string::npos;
           at = listed.sql.find("sorted_list_has", at + 1))
        ++tests;
      EXPECT_EQ(tests, chosen == Plan::inListOrder ? matches.size() : 0u) << shown;
      if (walk.inOrder) {
        EXPECT_EQ(joined(planOf(db, {listed.sql, listed.arguments})).find("TEMP B-TREE"),
                  std::string::npos)
            << shown;
      }
      db.read([&](Connection& connection) {
        EXPECT_EQ(LibraryQueries::fetchPage(connection, listed),
                  LibraryQueries::fetchPage(connection, walked))
            << shown;
      });
    }
  }
  EXPECT_GT(listedWalks, 0);
  EXPECT_GT(listedWalksOfSeveral, 0);
}

// The lookups only restate what the predicate asks: every query finds the same notes in the same
// order as the compiled predicate alone, whatever the scope.
TEST_F(ReadPlansTest, LookupsKeepTheRowsAndTheirOrder) {
  add("d", "Delta café\nsend an e-mail about the q3 report #work", utc("2026-03-21 10:00:00.000"));
  add("e", "Echo\nemail the ab team #home", utc("2026-03-22 10:00:00.000"));
  add("f", "Foxtrot QR code\nreport", utc("2026-03-23 10:00:00.000"));
  sql("UPDATE note SET isPinnedGlobal = 1 WHERE id = 'f'");
  add("g", "Golf report #work/projects", utc("2026-03-24 10:00:00.000"));
  sql("UPDATE note SET location = 'archive' WHERE id = 'g'");
  add("h", "Hotel report\n- [ ] book #work", utc("2026-03-25 10:00:00.000"));
  // Attachment columns, which a page whose predicate reads no statistics fills apart: an image
  // with its name, a file alone, and a first image named without the image flag.
  sql("UPDATE note_stats SET hasImages = 1, firstImage = 'map.png' WHERE noteId = 'd'");
  sql("UPDATE note_stats SET hasFiles = 1 WHERE noteId = 'f'");
  sql("UPDATE note_stats SET firstImage = 'old.png' WHERE noteId = 'h'");
  const char* queries[] = {
      "report",
      "REPORT q3",
      "\"e-mail\"",
      "\"report\"",
      "\"send an\"",
      "ab",
      "a",
      "#work",
      "report -#work",
      "report OR email",
      "@title report",
      "@ocr report",
      "café @today",
      "q3 -ab",
      "-report",
      "#work report \"café\"",
      "report @images",
      "report -@files",
      "@todo report",
  };
  const SidebarScope scopes[] = {SidebarScope::notes(), SidebarScope::tag("work"),
                                 SidebarScope::archive(), SidebarScope::pinned(),
                                 SidebarScope::todo()};
  bool listedAny = false, withAttachments = false;
  for (const SidebarScope& scope : scopes) {
    for (const char* query : queries) {
      const SearchExpr expr = SearchParser::parseExpression(query, "en_US");
      const auto [plain, values] = plainSearch(expr, scope);
      for (const auto plan :
           {LibraryQueries::PagePlan::fromMatches, LibraryQueries::PagePlan::inListOrder}) {
        const auto page =
            LibraryQueries::pageStatement(expr, scope, NoteSort::modifiedDescending, std::nullopt,
                                          now, calendar, std::nullopt, 0, plan);
        EXPECT_EQ(page.arguments, values) << query;
        db.read([&](Connection& connection) {
          EXPECT_EQ(LibraryQueries::fetchPage(connection, page),
                    LibraryQueries::fetchItems(connection, plain, values))
              << query << " in scope " << static_cast<int>(scope.kind) << " plan "
              << static_cast<int>(plan);
        });
      }
      // The page of the search itself, whose matches were listed while its plan was chosen.
      db.read([&](Connection& connection) {
        std::vector<LibraryQueries::ListedMatch> matches;
        const auto plan =
            LibraryQueries::pagePlan(expr, now, calendar, 50, 0, connection, &matches);
        const auto page =
            LibraryQueries::pageStatement(expr, scope, NoteSort::modifiedDescending, std::nullopt,
                                          now, calendar, 50, 0, plan, matches);
        const std::vector<NoteListItem> items = LibraryQueries::fetchPage(connection, page);
        EXPECT_EQ(items, LibraryQueries::fetchItems(connection, plain, values))
            << query << " listed, in scope " << static_cast<int>(scope.kind);
        for (const NoteListItem& item : items)
          withAttachments = withAttachments || item.hasAttachments || item.firstImageFilename;
        for (const auto& listed : matches) listedAny = listedAny || listed.has_value();
      });
    }
  }
  EXPECT_TRUE(listedAny);
  EXPECT_TRUE(withAttachments);
}

// A page is its slice of the whole ordered result, whatever its limit and offset and however it
// finds its notes, and its statement is prepared once, however many pages it reads.
TEST_F(ReadPlansTest, APageIsItsSliceOfTheResultAndItsStatementIsPreparedOnce) {
  for (int i = 0; i < 12; ++i)
    add("p" + std::to_string(i), "Report " + std::to_string(i) + (i % 3 == 0 ? " #weekly" : ""),
        utc("2026-03-10 10:00:00.000") + std::chrono::hours(i % 5));
  sql("UPDATE note SET isPinnedGlobal = 1 WHERE id IN ('p3', 'p7')");
  using Plan = LibraryQueries::PagePlan;
  for (const char* query : {"report", "\"report\"", "#weekly report", "re", "-alpha"}) {
    const SearchExpr expr = SearchParser::parseExpression(query, "en_US");
    const auto [plain, values] = plainSearch(expr, SidebarScope::notes());
    db.read([&](Connection& connection) {
      const std::vector<NoteListItem> all = LibraryQueries::fetchItems(connection, plain, values);
      ASSERT_GE(all.size(), 4u) << query;
      for (const std::optional<std::int64_t> limit :
           {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
            std::optional<std::int64_t>(-1), std::optional<std::int64_t>(5)}) {
        std::vector<sqlite3_stmt*> statements;
        for (const std::int64_t offset : {0, 3, 11, -2}) {
          std::vector<LibraryQueries::ListedMatch> matches;
          const Plan chosen =
              LibraryQueries::pagePlan(expr, now, calendar, limit, offset, connection, &matches);
          // Without a limit a page is every row.
          const std::size_t from =
              limit ? std::min<std::size_t>(std::max<std::int64_t>(offset, 0), all.size()) : 0;
          const std::size_t to =
              !limit || *limit < 0 ? all.size() : std::min<std::size_t>(from + *limit, all.size());
          const std::vector<NoteListItem> slice(all.begin() + from, all.begin() + to);
          const std::string shown = std::string(query) + " limit " +
                                    (limit ? std::to_string(*limit) : "none") + " from " +
                                    std::to_string(offset);
          for (const auto& [plan, listed] :
               {std::pair(Plan::fromMatches, std::vector<LibraryQueries::ListedMatch>()),
                std::pair(Plan::inListOrder, std::vector<LibraryQueries::ListedMatch>()),
                std::pair(chosen, matches)}) {
            const auto page = LibraryQueries::pageStatement(
                expr, SidebarScope::notes(), NoteSort::modifiedDescending, std::nullopt, now,
                calendar, limit, offset, plan, listed);
            EXPECT_EQ(LibraryQueries::fetchPage(connection, page), slice)
                << shown << " plan " << static_cast<int>(plan);
            if (listed.empty()) statements.push_back(connection.prepare(page.sql).handle());
          }
        }
        // Pages of one limit share their statements, none of them prepared again.
        for (sqlite3_stmt* statement : statements) {
          EXPECT_EQ(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0), 0) << query;
          EXPECT_GE(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 0), 4) << query;
        }
      }
    });
  }
}

}  // namespace
}  // namespace kivo::test
