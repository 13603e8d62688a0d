// The window's reads on a library of this build, in their fast form against their plain form:
// the list keys, counts, tag trees and search pages return the same rows, and the tagged marks
// follow every write of the tag rows.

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

// The window's reads in their fast form return what their plain form returns, row for row: the
// list keys of every scope, in and out of a workspace and in every sort, and the counts, on a
// generated library and on the edge cases (an empty library, every note in the trash).
const SidebarScope kScopes[] = {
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
    SidebarScope::type(NoteType::log),
    SidebarScope::tag("work"),
    SidebarScope::tag("work/projects"),
    SidebarScope::tag("missing"),
};

const NoteSort kSorts[] = {NoteSort::modifiedDescending, NoteSort::modifiedAscending,
                           NoteSort::createdDescending,  NoteSort::createdAscending,
                           NoteSort::titleAscending,     NoteSort::titleDescending};

std::optional<Workspace> kWorkspaces[] = {std::nullopt, Workspace("work"), Workspace("idea"),
                                          Workspace("missing")};

class RestatedWindowReadsTest : public LibraryTest {
 protected:
  // A file, so that the counts are also read in parallel by other readers.
  RestatedWindowReadsTest() { db = AppDatabase(dir.path() / "Morvelin.sqlite"); }
  TempDir dir;

  // The keys as they were first read: every note's statistics joined, each date parsed on its
  // own.
  std::vector<NoteListKey> plainKeys(const SidebarScope& scope, NoteSort sort,
                                     const std::optional<Workspace>& workspace) {
    ScopeCondition c = LibraryQueries::scopeCondition(scope, now, calendar);
    LibraryQueries::restrictToWorkspace(c, workspace);
    std::vector<DatabaseValue> values = c.pinnedArguments;
    values.insert(values.end(), c.arguments.begin(), c.arguments.end());
    const std::string sql =
        "SELECT n.id, n.modifiedAt, n.createdAt, n.revision, n.isLocked, n.isReadOnly, "
        "n.noteType, (" +
        c.pinnedExpression +
        ") AS isPinned\nFROM note n LEFT JOIN note_stats s ON s.noteId = n.id" + "\nWHERE " +
        c.condition + LibraryQueries::orderClause(sort);
    return db.read([&](Connection& connection) {
      std::vector<NoteListKey> keys;
      auto s = connection.prepare(sql);
      s.bindValues(values);
      while (s.step()) {
        NoteListKey& key = keys.emplace_back();
        key.id = s.columnText(0);
        key.modifiedAt = s.columnTimestamp(1);
        key.createdAt = s.columnTimestamp(2);
        key.revision = s.columnInt64(3);
        key.isLocked = s.columnBool(4);
        key.isReadOnly = s.columnBool(5);
        if (!s.isNull(6)) key.noteType = noteTypeFromRawValue(s.columnTextView(6));
        key.isPinned = s.columnBool(7);
      }
      return keys;
    });
  }

  std::vector<NoteListKey> keys(const SidebarScope& scope, NoteSort sort,
                                const std::optional<Workspace>& workspace) {
    return db.read([&](Connection& c) {
      return LibraryQueries::listKeys(scope, sort, workspace, now, calendar, c);
    });
  }

  // Every scope, sort and workspace, and the counts of each workspace; returns how many keys
  // were compared.
  std::size_t expectReadsEqualTheirPlainForm(const std::string& library) {
    std::size_t compared = 0;
    for (const std::optional<Workspace>& workspace : kWorkspaces) {
      EXPECT_EQ(countsRow(db, workspace, now, calendar),
                rowsOf(db, plainCounts(workspace, now, calendar)))
          << library << ": counts" << (workspace ? " in " + workspace->path() : std::string());
      for (const SidebarScope& scope : kScopes) {
        for (const NoteSort sort : kSorts) {
          const std::vector<NoteListKey> plain = plainKeys(scope, sort, workspace);
          EXPECT_EQ(keys(scope, sort, workspace), plain)
              << library << ": scope " << static_cast<int>(scope.kind) << " " << scope.tagPath
              << ", sort " << static_cast<int>(sort)
              << (workspace ? ", in " + workspace->path() : std::string());
          compared += plain.size();
        }
      }
    }
    return compared;
  }

  // Each page of a search, however its plan finds the notes, is its slice of the compiled
  // predicate's rows in the list's order; returns how many rows were compared.
  std::size_t expectSearchPagesEqualTheirPlainForm(const std::string& library) {
    const char* queries[] = {"note",   "\"note\"", "open",       "\"open\"",
                             "note 7", "#work",    "note #work", "\"note 1\"",
                             "zebra",  "-note",    "note open",  "open \"note\""};
    const SidebarScope scopes[] = {SidebarScope::notes(), SidebarScope::tag("work"),
                                   SidebarScope::archive(), SidebarScope::pinned()};
    std::size_t compared = 0;
    for (const char* query : queries) {
      const SearchExpr expr = SearchParser::parseExpression(query, "en_US");
      const SearchFilter filter = SearchCompiler::compile(expr, now, calendar);
      for (const std::optional<Workspace>& workspace :
           {std::optional<Workspace>(), std::optional<Workspace>("idea")}) {
        for (const SidebarScope& scope : scopes) {
          for (const NoteSort sort : {NoteSort::modifiedDescending, NoteSort::titleAscending}) {
            ScopeCondition c = LibraryQueries::scopeCondition(scope, now, calendar);
            LibraryQueries::restrictToWorkspace(c, workspace);
            std::vector<DatabaseValue> values = c.pinnedArguments;
            values.insert(values.end(), c.arguments.begin(), c.arguments.end());
            values.insert(values.end(), filter.arguments.begin(), filter.arguments.end());
            const std::string plain = LibraryQueries::selectClause(c.pinnedExpression) + "\n" +
                                      filter.joins + "\nWHERE (" + c.condition + ") AND " +
                                      filter.predicate + LibraryQueries::orderClause(sort);
            db.read([&](Connection& connection) {
              const std::vector<NoteListItem> all =
                  LibraryQueries::fetchItems(connection, plain, values);
              for (const auto& [limit, offset] :
                   {std::pair<std::int64_t, std::int64_t>(5, 0), {5, 7}, {50, 0}, {50, 30}}) {
                const SearchResult page =
                    LibraryQueries::search(query, scope, sort, workspace, now, calendar, "en_US",
                                           limit, offset, connection);
                const std::size_t from = std::min<std::size_t>(offset, all.size()),
                                  to = std::min<std::size_t>(offset + limit, all.size());
                EXPECT_EQ(page.items,
                          std::vector<NoteListItem>(all.begin() + from, all.begin() + to))
                    << library << ": " << query << " in scope " << static_cast<int>(scope.kind)
                    << ", sort " << static_cast<int>(sort) << ", " << limit << " from " << offset
                    << (workspace ? ", in " + workspace->path() : std::string());
                compared += to - from;
              }
            });
          }
        }
      }
    }
    return compared;
  }

  // Notes that differ in every column a key or a scope reads: dates over several days (today's
  // among them) that share a day or not and whose creation is or is not their modification,
  // tags, subtags, type tags and templates, pins global and by tag, locks, read-only notes,
  // open to-dos, archived and trashed notes, revisions above one.
  void generate(std::size_t count) {
    const char* tags[] = {"#work", "#work/projects", "#home",     "#idea", "#log",
                          "#ref",  "#template",      "#idea/raw", "",      ""};
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = "g" + std::to_string(1000 + i * 7 % count);
      std::string text = "Note " + std::to_string(i % 13) + " " + tags[i % 10];
      if (i % 4 == 0) text += std::string(" ") + tags[(i / 4) % 10];
      if (i % 5 == 0) text += "\n- [ ] open";
      // Three hours apart, from eleven days before the fixture's day on to its end.
      const Timestamp modified = utc("2026-03-18 09:00:00.000") + std::chrono::hours(3) * i;
      add(id, text, modified);
      if (i % 3 == 0)
        sql("UPDATE note SET createdAt = ? WHERE id = ?",
            utc("2026-03-01 08:30:15.125") + std::chrono::minutes(i), id);
    }
    sql("UPDATE note SET isLocked = 1 WHERE rowid % 11 = 4");
    sql("UPDATE note SET isReadOnly = 1 WHERE rowid % 9 = 5");
    sql("UPDATE note SET isPinnedGlobal = 1 WHERE rowid % 17 = 2");
    sql("UPDATE note SET revision = revision + rowid % 4");
    sql("UPDATE note SET location = 'archive' WHERE rowid % 12 = 7");
    sql("UPDATE note SET location = 'trash' WHERE rowid % 15 = 8");
    sql("INSERT INTO note_pin (noteId, tagId) SELECT nt.noteId, nt.tagId FROM note_tag nt\n"
        "JOIN note n ON n.rowid % 6 = 1 AND n.id = nt.noteId\n"
        "JOIN tag t ON t.id = nt.tagId AND t.pathKey IN ('work', 'home')");
  }
};

// The rows of a tag statement (key, display path, icon, pin, count) as a tree, built as the
// definition reads: a shown tag brings every ancestor its key names, taken from the library or
// named by the same parts of its display path; each node's children are the shown keys one part
// longer, found by a scan of all of them.
struct PlainTagRow {
  std::string key, path;
  std::optional<std::string> icon;
  bool pinned = false;
  std::int64_t count = 0;
};

std::vector<PlainTagRow> plainTagRows(Connection& c, const ReadStatement& statement) {
  std::vector<PlainTagRow> rows;
  auto s = c.prepare(statement.sql);
  s.bindValues(statement.arguments);
  while (s.step())
    rows.push_back({s.columnText(0), s.columnText(1),
                    s.isNull(2) ? std::nullopt : std::optional<std::string>(s.columnText(2)),
                    s.columnBool(3), s.columnInt64(4)});
  return rows;
}

std::vector<TagNode> plainTagTree(const std::vector<PlainTagRow>& rows, bool inWorkspace) {
  struct Node {
    PlainTagRow row;
    bool shown = false, synthesized = false;
  };
  std::map<std::string, Node> nodes;
  for (const PlainTagRow& row : rows) {
    const bool shown = row.count > 0 ? !noteTypeFromTag(row.key).has_value()
                                     : row.pinned && !inWorkspace && !noteTypeFromTag(row.key);
    nodes[row.key] = {row, shown, false};
  }
  const auto parts = [](const std::string& text) {
    std::vector<std::string> out(1);
    for (const char ch : text) {
      if (ch == '/') {
        out.emplace_back();
      } else {
        out.back().push_back(ch);
      }
    }
    return out;
  };
  const auto prefix = [](const std::vector<std::string>& p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + p[i];
    return out;
  };
  std::vector<std::string> shown;
  for (const auto& [key, node] : nodes)
    if (node.shown) shown.push_back(key);
  for (const std::string& key : shown) {
    const auto keyParts = parts(key), pathParts = parts(nodes[key].row.path);
    if (keyParts.size() != pathParts.size()) continue;
    for (std::size_t n = 1; n < keyParts.size(); ++n) {
      const std::string ancestor = prefix(keyParts, n);
      if (nodes.count(ancestor) == 0)
        nodes[ancestor] = {{ancestor, prefix(pathParts, n), std::nullopt, false, 0}, false, true};
      nodes[ancestor].shown = true;
    }
  }
  const std::function<TagNode(const std::string&)> make = [&](const std::string& key) {
    const Node& node = nodes.at(key);
    TagNode out;
    out.id = key;
    out.path = node.row.path;
    out.name = parts(node.row.path).back();
    out.isPinned = node.row.pinned;
    out.iconName = node.row.icon;
    for (const auto& [other, child] : nodes)
      if (child.shown && other.size() > key.size() && other.starts_with(key + "/") &&
          other.find('/', key.size() + 1) == std::string::npos)
        out.children.push_back(make(other));
    LibraryQueries::sortTagNodes(out.children);
    out.noteCount = node.row.count;
    if (node.synthesized)
      for (const TagNode& child : out.children) out.noteCount += child.noteCount;
    return out;
  };
  std::vector<TagNode> roots;
  for (const auto& [key, node] : nodes) {
    const std::size_t slash = key.rfind('/');
    if (node.shown && (slash == std::string::npos || nodes.count(key.substr(0, slash)) == 0))
      roots.push_back(make(key));
  }
  LibraryQueries::sortTagNodes(roots);
  return roots;
}

// Tag trees of the generated library and of tag rows of odd shapes, in and out of a workspace:
// keys and display paths of different depths, empty parts, long chains without ancestors,
// empty pinned tags, type tags above shown tags, names that sort naturally and equal names.
TEST_F(RestatedWindowReadsTest, TagTreesEqualTheirPlainForm) {
  generate(240);
  db.read([&](Connection& c) {
    const std::vector<TagNode> tree = LibraryQueries::tagTree(std::nullopt, c);
    EXPECT_EQ(tree,
              plainTagTree(plainTagRows(c, LibraryQueries::tagTreeStatement(std::nullopt)), false));
    EXPECT_GT(tree.size(), 3u);
    // The shape is the same tree, whatever it counts.
    const std::function<void(std::vector<TagNode>&)> uncounted = [&](std::vector<TagNode>& nodes) {
      for (TagNode& node : nodes) {
        node.noteCount = 0;
        uncounted(node.children);
      }
    };
    std::vector<TagNode> shape = LibraryQueries::tagTreeShape(std::nullopt, c), counted = tree;
    uncounted(shape);
    uncounted(counted);
    EXPECT_EQ(shape, counted);
  });
  const ReadStatement odd{
      "SELECT column1, column2, column3, column4, column5 FROM (VALUES\n"
      "  ('a/b/c/d', 'A/B/C/D', NULL, 0, 3), ('a', 'A', 'star', 0, 0), ('x//y', 'X//Y', NULL, 0, "
      "1),\n"
      "  ('m/n', 'M/N/O', NULL, 0, 2), ('m', 'M', NULL, 0, 0), ('p', 'P', NULL, 1, 0),\n"
      "  ('q/r', 'Q/R', NULL, 1, 0), ('idea', 'idea', NULL, 0, 4), ('idea/raw', 'idea/raw', NULL, "
      "0, 2),\n"
      "  ('log', 'log', NULL, 1, 0), ('t10', 'T10', NULL, 0, 1), ('t9', 'T9', NULL, 0, 1),\n"
      "  ('t-9', 'T9', NULL, 0, 1), ('s/t10', 'S/T10', NULL, 0, 1), ('s/t2', 'S/T2', 'leaf', 1, "
      "5),\n"
      "  ('z/', 'Z/', NULL, 0, 1), ('/w', '/W', NULL, 0, 1), ('e', 'E', NULL, 0, 0))",
      {}};
  db.read([&](Connection& c) {
    const std::vector<PlainTagRow> rows = plainTagRows(c, odd);
    EXPECT_EQ(LibraryQueries::tagTreeFrom(odd, std::nullopt, c), plainTagTree(rows, false));
    EXPECT_EQ(LibraryQueries::tagTreeFrom(odd, Workspace("s"), c), plainTagTree(rows, true));
  });
}

TEST_F(RestatedWindowReadsTest, ListKeysOfAGeneratedLibraryEqualTheirPlainForm) {
  generate(240);
  EXPECT_GT(expectReadsEqualTheirPlainForm("generated"), 5'000u);
  // The fixture reaches the cases: keys pinned by tag and globally, today's keys, shared days.
  EXPECT_FALSE(keys(SidebarScope::today(), NoteSort::modifiedDescending, std::nullopt).empty());
  EXPECT_TRUE(
      keys(SidebarScope::tag("work"), NoteSort::modifiedDescending, std::nullopt).front().isPinned);
}

TEST_F(RestatedWindowReadsTest, ListKeysOfTheEdgeCasesEqualTheirPlainForm) {
  EXPECT_EQ(expectReadsEqualTheirPlainForm("empty"), 0u);
  generate(60);
  sql("UPDATE note SET location = 'trash'");
  EXPECT_GT(expectReadsEqualTheirPlainForm("all trashed"), 0u);
  EXPECT_TRUE(keys(SidebarScope::notes(), NoteSort::modifiedDescending, std::nullopt).empty());
}

// Search pages of libraries small and larger, where a common match is walked, listed or sorted,
// and of the edge cases.
TEST_F(RestatedWindowReadsTest, SearchPagesEqualTheirPlainForm) {
  EXPECT_EQ(expectSearchPagesEqualTheirPlainForm("empty"), 0u);
  generate(60);
  EXPECT_GT(expectSearchPagesEqualTheirPlainForm("60 notes"), 0u);
  sql("UPDATE note SET location = 'trash'");
  EXPECT_EQ(expectSearchPagesEqualTheirPlainForm("all trashed"), 0u);
  sql("DELETE FROM note");
  generate(900);
  EXPECT_GT(expectSearchPagesEqualTheirPlainForm("900 notes"), 1'000u);
}

// Every write of tag rows keeps the tagged notes the counts read: after each, the marks are
// the notes with a tag row other than a direct note-type tag, and the counts their plain form.
TEST_F(RestatedWindowReadsTest, TaggedMarksFollowEveryWriteOfTheTagRows) {
  generate(60);
  const auto rewrite = [&](const std::string& id, const std::string& text) {
    db.write([&](Connection& c) {
      const auto revision = c.selectOne<std::int64_t>("SELECT revision FROM note WHERE id = ?", id);
      NoteRows::writeText(c, id, text, *revision, now, false);
    });
  };
  const struct {
    const char* what;
    std::function<void()> write;
    bool movesMarks = true;
  } steps[] = {
      {"its tags removed from a note", [&] { rewrite("g1000", "No tags now"); }},
      {"only note-type tags", [&] { rewrite("g1007", "Typed #idea #log #ref"); }},
      {"a note-type tag's subtag", [&] { rewrite("g1001", "Raw #idea/raw"); }},
      {"a tag added", [&] { rewrite("g1000", "Tagged again #home"); }},
      {"a new note", [&] { add("g9000", "New #idea #work", now); }},
      {"moved to the trash",
       [&] { db.write([&](Connection& c) {
               NoteRows::trashNotes(c, {"g1000", "g1003"}, now);
             }); },
       false},
      {"deleted",
       [&] { db.write([&](Connection& c) { NoteRows::deleteNoteRows(c, {"g1004"}); }); }},
      {"a tag deleted with its rows", [&] { sql("DELETE FROM tag WHERE pathKey = 'home'"); }},
      {"a row made inherited",
       [&] { sql("UPDATE note_tag SET isDirect = 0 WHERE noteId = 'g1021'"); }},
      {"a row moved to a note-type tag",
       [&] {
         sql("UPDATE note_tag SET isDirect = 1,\n"
             "  tagId = (SELECT id FROM tag WHERE pathKey = 'log')\n"
             "WHERE noteId = 'g9000' AND tagId = (SELECT id FROM tag WHERE pathKey = 'work')");
       }},
      {"a note-type tag's key changed",
       [&] { sql("UPDATE tag SET pathKey = 'logs' WHERE pathKey = 'log'"); }},
      {"and changed back", [&] { sql("UPDATE tag SET pathKey = 'log' WHERE pathKey = 'logs'"); }},
      {"every tag row deleted", [&] { sql("DELETE FROM note_tag"); }},
  };
  const ReadStatement marks{"SELECT noteId FROM note_tagged ORDER BY noteId", {}};
  const ReadStatement plainMarks{
      "SELECT DISTINCT t.noteId FROM note_tag t JOIN tag g ON g.id = t.tagId\n"
      "WHERE NOT (t.isDirect AND g.pathKey IN ('idea', 'log', 'ref')) ORDER BY t.noteId",
      {}};
  for (const auto& step : steps) {
    const std::vector<Strings> before = rowsOf(db, marks);
    step.write();
    const std::vector<Strings> after = rowsOf(db, marks);
    EXPECT_EQ(after, rowsOf(db, plainMarks)) << step.what;
    // A mark that never moved would pass the rest.
    EXPECT_EQ(after != before, step.movesMarks) << step.what;
    for (const std::optional<Workspace>& workspace : kWorkspaces)
      EXPECT_EQ(countsRow(db, workspace, now, calendar),
                rowsOf(db, plainCounts(workspace, now, calendar)))
          << step.what << (workspace ? " in " + workspace->path() : std::string());
  }
}

// The keys of every list come from a note index alone: no note row, whose text comes first, is
// read for any of them.
TEST_F(RestatedWindowReadsTest, ListKeysReadNoNoteRow) {
  generate(30);
  for (const std::optional<Workspace>& workspace : kWorkspaces) {
    for (const SidebarScope& scope : kScopes) {
      for (const NoteSort sort : {NoteSort::modifiedDescending, NoteSort::titleAscending}) {
        const ReadStatement keys =
            LibraryQueries::keysStatement(scope, sort, workspace, now, calendar);
        const Strings plan = db.read([&](Connection& c) {
          Strings lines;
          auto s = c.prepare("EXPLAIN QUERY PLAN " + keys.sql);
          s.bindValues(keys.arguments);
          while (s.step()) lines.push_back(s.columnText(3));
          return lines;
        });
        std::string all;
        for (const std::string& line : plan) all += line + "\n";
        for (const std::string& line : plan) {
          if (line.rfind("SCAN n", 0) == 0 || line.rfind("SEARCH n", 0) == 0) {
            EXPECT_NE(line.find("COVERING INDEX"), std::string::npos)
                << "scope " << static_cast<int>(scope.kind) << ":\n"
                << all;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivo::test
