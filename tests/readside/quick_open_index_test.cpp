#include "readside/quick_open_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "foundation/search_fold.h"
#include "foundation/search_unicode.h"
#include "readside/library_queries.h"
#include "test_support/library_fixture.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

using Strings = std::vector<std::string>;
using std::chrono::hours;

Strings titles(const std::vector<QuickOpenResult>& results) {
  Strings out;
  for (const auto& r : results) out.push_back(r.title);
  return out;
}

class QuickOpenIndexTest : public RecentLibraryTest {
 protected:
  const SearchCalendar calendar{"UTC"};

  QuickOpen build(const std::optional<Workspace>& workspace = std::nullopt) {
    return db.read(
        [&](Connection& c) { return QuickOpenIndex::build(c, now, calendar, workspace, "en_US"); });
  }
  std::string key(const QuickOpen::Corpus& corpus, std::size_t k) {
    std::u32string s(corpus.scalars.begin() + static_cast<std::ptrdiff_t>(corpus.starts[k]),
                     corpus.scalars.begin() + static_cast<std::ptrdiff_t>(corpus.starts[k + 1]));
    return detail::searchUtf8(s);
  }
};

TEST_F(QuickOpenIndexTest, EmptyLibraryStillOffersSectionsAndKeywordSearches) {
  QuickOpen index = build();
  EXPECT_TRUE(index.noteIds.empty());
  EXPECT_EQ(index.noteCorpus.starts, std::vector<std::size_t>{0});
  EXPECT_EQ(index.tags.corpus.starts, std::vector<std::size_t>{0});
  EXPECT_EQ(index.templates.corpus.starts, std::vector<std::size_t>{0});
  // Pinned, Locked and Archive are missing while nothing is in them.
  EXPECT_EQ(titles(index.locations.results),
            (Strings{"Notes", "Untagged", "Todo", "Today", "Trash", "Tagged", "Yesterday",
                     "Created Today", "Tasks", "Done", "Images", "Files", "Attachments", "Code",
                     "Read-only", "Empty", "Untitled", "Wiki Links", "Backlinks"}));
  const QuickOpenResult& tagged = index.locations.results[5];
  EXPECT_EQ(tagged.target, QuickOpenTarget::search("@tagged"));
  EXPECT_EQ(tagged.detail, "Search \u201C@tagged\u201D");
  EXPECT_EQ(index.search("@", 50, "en_US"), index.searchEntries(index.locations, "", 50));
}

TEST_F(QuickOpenIndexTest, SectionKeysCarryTheKeywordAliases) {
  QuickOpen index = build();
  Strings today;
  Strings notes;
  for (std::size_t k = 0; k < index.locations.owners.size(); ++k) {
    const auto& owner = index.locations.results[index.locations.owners[k]];
    if (owner.title == "Today") today.push_back(key(index.locations.corpus, k));
    if (owner.title == "Notes") notes.push_back(key(index.locations.corpus, k));
  }
  EXPECT_EQ(today, (Strings{"today", "сегодня", "今天", "今日", "오늘"}));
  EXPECT_EQ(notes, Strings{"notes"});

  // "@today" offers no search-for entry and ranks the section above "Created Today".
  auto results = index.search("@today", 50, "en_US");
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[0].title, "Today");
  EXPECT_EQ(results[0].score, 140);
  EXPECT_EQ(results[1].title, "Created Today");
  EXPECT_EQ(results[1].score, 96);
  EXPECT_EQ(index.search("@сегодня", 50, "en_US")[0].title, "Today");
}

TEST_F(QuickOpenIndexTest, UnlistedKeywordGetsASearchForEntryFirst) {
  add("n", "Last words");
  QuickOpen index = build();
  auto results = index.search("@last7days", 50, "en_US");
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].title, "Search for \u201C@last7days\u201D");
  EXPECT_EQ(results[0].target, QuickOpenTarget::search("@last7days"));
  EXPECT_EQ(results[0].kind, QuickOpenResult::Kind::search);
  EXPECT_FALSE(QuickOpen::searchForEntry("", "en_US"));
  EXPECT_FALSE(QuickOpen::searchForEntry("TODO", "en_US"));
  EXPECT_FALSE(QuickOpen::searchForEntry("nothing-like-a-keyword", "en_US"));
  EXPECT_EQ(QuickOpen::searchForEntry("title", "en_US")->title, "Search for \u201C@title\u201D");
}

TEST_F(QuickOpenIndexTest, NotesCarryRecencyArchiveAndTheirSearchKey) {
  add("fresh", "Fresh", now);
  add("future", "Future", now + hours(24 * 3));
  add("ninety", "Ninety", now - hours(24 * 90));
  add("old", "Ancient", now - hours(24 * 200));
  add("archived", "Stored away", now - hours(1));
  sql("UPDATE note SET location = 'archive' WHERE id = 'archived'");
  add("trashed", "Gone");
  sql("UPDATE note SET location = 'trash' WHERE id = 'trashed'");
  add("noKey", "");
  sql("DELETE FROM note_search_content WHERE noteId = 'noKey'");
  QuickOpen index = build();

  auto at = [&](const std::string& id) {
    auto it = std::find(index.noteIds.begin(), index.noteIds.end(), id);
    EXPECT_NE(it, index.noteIds.end()) << id;
    return static_cast<std::size_t>(it - index.noteIds.begin());
  };
  EXPECT_EQ(index.noteIds.size(), 6u);  // the trashed note is left out
  EXPECT_EQ(index.noteIds.front(), "future");
  EXPECT_EQ(index.noteBaseScores[at("fresh")], 12);
  EXPECT_EQ(index.noteBaseScores[at("future")], 12);
  EXPECT_EQ(index.noteBaseScores[at("ninety")], 2);
  EXPECT_EQ(index.noteBaseScores[at("old")], 0);
  EXPECT_EQ(index.noteBaseScores[at("archived")], -8);
  EXPECT_EQ(index.archivedByRecency, std::vector<std::size_t>{at("archived")});
  EXPECT_EQ(index.inNotesByRecency.size(), 5u);
  EXPECT_EQ(key(index.noteCorpus, at("archived")), "stored away");
  EXPECT_EQ(index.noteCorpus.masks[at("noKey")], 0u);
  // The empty query still lists the note without a key, by recency.
  EXPECT_EQ(index.searchNotes("", 50).size(), 6u);
  EXPECT_EQ(index.searchNotes("stored", 50)[0].detail, "Archive");
}

TEST_F(QuickOpenIndexTest, TemplatesTagsAndWorkspace) {
  add("tpl", "Meeting template\n#template");
  add("lockedTpl", "Locked template\n#template");
  sql("UPDATE note SET isLocked = 1 WHERE id = 'lockedTpl'");
  add("work", "Work plan\n#a/b/c");
  add("home", "Home\n#home");
  QuickOpen index = build();

  EXPECT_EQ(titles(index.templates.results), Strings{"Meeting template"});
  EXPECT_EQ(index.templates.results[0].target, QuickOpenTarget::template_("tpl"));
  // A locked note with the template tag is no template: it stays among the notes.
  EXPECT_EQ(std::count(index.noteIds.begin(), index.noteIds.end(), "lockedTpl"), 1);
  EXPECT_EQ(std::count(index.noteIds.begin(), index.noteIds.end(), "tpl"), 0);
  EXPECT_EQ(titles(index.search("/t meeting", 50, "en_US"))[0], "Meeting template");
  EXPECT_EQ(titles(index.search("+", 1000, "en_US"))[0], "Meeting template");

  Strings tagTitles = titles(index.tags.results);
  auto a = std::find(tagTitles.begin(), tagTitles.end(), "a");
  ASSERT_NE(a, tagTitles.end());
  EXPECT_EQ(Strings(a, a + 3), (Strings{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(index.tags.results[static_cast<std::size_t>(a - tagTitles.begin())].target,
            QuickOpenTarget::scopeOf(SidebarScope::tag("a")));

  QuickOpen scoped = build(Workspace("a"));
  EXPECT_EQ(scoped.noteIds, Strings{"work"});
  EXPECT_EQ(titles(scoped.tags.results), (Strings{"a", "a/b", "a/b/c"}));
}

TEST_F(QuickOpenIndexTest, SectionsWithContentAreOffered) {
  add("p", "Pinned");
  sql("UPDATE note SET isPinnedGlobal = 1 WHERE id = 'p'");
  add("l", "Locked");
  sql("UPDATE note SET isLocked = 1 WHERE id = 'l'");
  add("x", "Archived");
  sql("UPDATE note SET location = 'archive' WHERE id = 'x'");
  Strings sections;
  for (const auto& r : build().locations.results)
    if (r.kind == QuickOpenResult::Kind::section) sections.push_back(r.title);
  EXPECT_EQ(sections, (Strings{"Notes", "Pinned", "Untagged", "Todo", "Today", "Locked", "Archive",
                               "Trash"}));
}

// A title's search key is the indexer's folded title: an ASCII title's lower case, and for any
// other the folded title the indexer kept, or the title folded here while it has none.
TEST_F(QuickOpenIndexTest, NoteKeysAreTheIndexersFoldedTitles) {
  add("ascii", "Plain ASCII Title");
  add("accents", "Café Zürich");
  add("pending", "Ærø Ferry");
  sql("UPDATE note_search_content SET title = 'kept fold' WHERE noteId = 'accents'");
  sql("DELETE FROM note_search_content WHERE noteId = 'pending'");
  const QuickOpen index = build();
  const auto keyOf = [&](const std::string& id) {
    const auto it = std::find(index.noteIds.begin(), index.noteIds.end(), id);
    EXPECT_NE(it, index.noteIds.end()) << id;
    return key(index.noteCorpus, static_cast<std::size_t>(it - index.noteIds.begin()));
  };
  EXPECT_EQ(keyOf("ascii"), "plain ascii title");
  EXPECT_EQ(keyOf("accents"), "kept fold");
  EXPECT_EQ(keyOf("pending"), searchFold("Ærø Ferry"));
}

// The lookup of a kept folded title reads the small index of the folded titles alone, never the
// search content's rows, which hold each note's whole folded text.
TEST_F(QuickOpenIndexTest, FoldedTitlesAreReadFromTheirIndexAlone) {
  add("accents", "Café Zürich");
  const std::string plan = db.read([](Connection& c) {
    std::string lines;
    auto s = c.prepare(std::string("EXPLAIN QUERY PLAN ") + QuickOpenIndex::kFoldedTitleSQL);
    s.bindAll(std::string("accents"));
    while (s.step()) lines += s.columnText(3) + "\n";
    return lines;
  });
  EXPECT_NE(plan.find("COVERING INDEX note_search_content_on_title"), std::string::npos) << plan;
}

// Pinned, Locked and Archive are offered exactly when the sidebar counts a note in them, inside
// or outside a workspace: pins to a tag count, notes elsewhere do not.
TEST_F(QuickOpenIndexTest, SectionsFollowTheSidebarCounts) {
  const struct {
    const char* name;
    std::vector<const char*> edits;
  } cases[] = {
      {"nothing", {}},
      {"pinned to a tag only", {"p"}},
      {"pinned and archived", {"UPDATE note SET isPinnedGlobal = 1, location = 'archive' WHERE id = 'w'"}},
      {"locked in the trash", {"UPDATE note SET isLocked = 1, location = 'trash' WHERE id = 'h'"}},
      {"pinned, locked and archived outside the workspace",
       {"UPDATE note SET isPinnedGlobal = 1, isLocked = 1 WHERE id = 'h'",
        "UPDATE note SET location = 'archive' WHERE id = 'o'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM note");
    add("w", "Work #work");
    add("h", "Home #home");
    add("o", "Other #home");
    for (const char* edit : c.edits) {
      if (std::string_view(edit) == "p") {
        pinToTag("w", "work");
      } else {
        sql(edit);
      }
    }
    for (const std::optional<Workspace>& workspace :
         {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work"))}) {
      const SidebarCounts counts = db.read([&](Connection& connection) {
        return LibraryQueries::counts(workspace, now, calendar, connection);
      });
      Strings expected{"Notes"};
      if (counts.pinned > 0) expected.push_back("Pinned");
      expected.insert(expected.end(), {"Untagged", "Todo", "Today"});
      if (counts.locked > 0) expected.push_back("Locked");
      if (counts.archive > 0) expected.push_back("Archive");
      expected.push_back("Trash");
      Strings sections;
      for (const auto& r : build(workspace).locations.results)
        if (r.kind == QuickOpenResult::Kind::section) sections.push_back(r.title);
      EXPECT_EQ(sections, expected) << (workspace ? "in work" : "");
    }
  }
}

// The notes are read in runs and merged; they must be the rows, order and values of the one
// statement "outside the trash, not deleted, newest first, then the greater id", less the
// template notes, with and without a workspace. Ties of the modification time across
// locations and across locked, read-only and writable notes, deleted notes of each kind and a
// time stored as a number (which leaves the order to the database) are the cases.
TEST_F(QuickOpenIndexTest, NotesAreTheOrderedStatementsRows) {
  const Timestamp tie = now - hours(5);
  const struct {
    const char* id;
    const char* text;
    Timestamp at;
    const char* edit;
  } notes[] = {
      {"n1", "Plain one #work", tie, nullptr},
      {"n2", "Plain two #work", tie, nullptr},
      {"a1", "Archived tie #work", tie, "UPDATE note SET location = 'archive' WHERE id = 'a1'"},
      {"l1", "Locked tie #work", tie, "UPDATE note SET isLocked = 1 WHERE id = 'l1'"},
      {"r1", "Read-only tie", tie, "UPDATE note SET isReadOnly = 1 WHERE id = 'r1'"},
      {"r2", "Read-only archived", now - hours(1),
       "UPDATE note SET isReadOnly = 1, location = 'archive' WHERE id = 'r2'"},
      {"t1", "Trashed tie", tie, "UPDATE note SET location = 'trash' WHERE id = 't1'"},
      {"d1", "Deleted tie #work", tie, "UPDATE note SET deletedAt = modifiedAt WHERE id = 'd1'"},
      {"d2", "Deleted locked", tie,
       "UPDATE note SET deletedAt = modifiedAt, isLocked = 1 WHERE id = 'd2'"},
      {"d3", "Deleted read-only", now - hours(2),
       "UPDATE note SET deletedAt = modifiedAt, isReadOnly = 1 WHERE id = 'd3'"},
      {"tpl", "Template\n#template", tie, nullptr},
      {"ltpl", "Locked template\n#template", tie,
       "UPDATE note SET isLocked = 1 WHERE id = 'ltpl'"},
      {"atpl", "Archived template\n#template", tie,
       "UPDATE note SET location = 'archive' WHERE id = 'atpl'"},
      {"old", "Old Zürich note #work", now - hours(24 * 40), nullptr},
      {"new", "Newest", now + hours(1), nullptr},
  };
  const auto expected = [&](const std::optional<Workspace>& workspace) {
    std::string where = "n.location != 'trash' AND n.deletedAt IS NULL";
    std::vector<DatabaseValue> arguments;
    if (workspace) {
      const Workspace::Condition w = workspace->sqlCondition("n");
      where += " AND " + w.sql;
      arguments = w.arguments;
    }
    return db.read([&](Connection& c) {
      auto s = c.prepare(
          "SELECT n.id, n.title, julianday(n.modifiedAt), n.location = 'archive' FROM note n\n"
          "WHERE " + where + " AND NOT (n.location = 'notes' AND NOT n.isLocked AND n.id IN (\n"
          "  SELECT noteId FROM note_tag WHERE tagId = (SELECT id FROM tag WHERE pathKey = "
          "'template')))\nORDER BY n.modifiedAt DESC, n.id DESC");
      s.bindValues(arguments);
      QuickOpen rows;
      while (s.step()) {
        rows.noteIds.push_back(s.columnText(0));
        rows.noteTitles.push_back(s.columnText(1));
        rows.noteModified.push_back(s.columnDouble(2));
        rows.noteArchived.push_back(s.columnBool(3));
        rows.noteCorpus.append(searchFold(rows.noteTitles.back()));
      }
      return rows;
    });
  };
  const auto check = [&](const char* name) {
    SCOPED_TRACE(name);
    for (const std::optional<Workspace>& workspace :
         {std::optional<Workspace>(), std::optional<Workspace>(Workspace("work"))}) {
      const QuickOpen want = expected(workspace);
      const QuickOpen index = build(workspace);
      EXPECT_EQ(index.noteIds, want.noteIds) << (workspace ? "in work" : "");
      EXPECT_EQ(index.noteTitles, want.noteTitles);
      EXPECT_EQ(index.noteModified, want.noteModified);
      EXPECT_EQ(index.noteArchived, want.noteArchived);
      EXPECT_EQ(index.noteCorpus, want.noteCorpus);
      std::vector<std::size_t> inNotes, archived;
      for (std::size_t i = 0; i < want.noteIds.size(); ++i)
        (want.noteArchived[i] ? archived : inNotes).push_back(i);
      EXPECT_EQ(index.inNotesByRecency, inNotes);
      EXPECT_EQ(index.archivedByRecency, archived);
    }
  };
  for (const auto& note : notes) {
    add(note.id, note.text, note.at);
    if (note.edit) sql(note.edit);
  }
  ASSERT_EQ(build().noteIds.size(), 10u);  // not t1, d1, d2, d3 or tpl
  check("text times");
  sql("UPDATE note SET modifiedAt = 5 WHERE id = 'r1'");
  check("a time stored as a number");
}

// Each note's day number is the database's julianday() of its stored time, which the index
// computes itself for most rows: times of one day, days the database rolls over or refuses,
// times it refuses, forms other than the stored one, and the last day it numbers.
TEST_F(QuickOpenIndexTest, DayNumbersAreTheDatabasesJulianDays) {
  std::vector<std::string> times = {
      "2026-03-01 00:00:00.000", "2026-03-01 10:00:00.001", "2026-03-01 12:34:56.789",
      "2026-03-01 23:59:59.999", "2026-02-30 08:00:00.500", "2026-02-30 09:00:00.250",
      "2026-13-01 08:00:00.000", "2026-03-02 25:00:00.000", "2026-03-02 10:00:00.000",
      "2026-03-02 24:00:00.000", "2026-03-02 10:00:60.000", "2026-03-03T10:00:00.000",
      "2026-03-03 10:00:00.000Z", "2026-03-03 10:00:00",    "9999-12-31 23:59:59.999",
      "9999-12-31 24:00:00.000", "0000-01-01 00:00:00.000", "2026-3-04 10:00:00.0000",
  };
  for (int i = 0; i < 120; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-04-05 %02d:%02d:%02d.%03d", i % 24, (i * 7) % 60,
                  (i * 13) % 60, (i * 137) % 1000);
    times.push_back(time);
  }
  for (std::size_t i = 0; i < times.size(); ++i) {
    const std::string id = "n" + std::to_string(i);
    add(id, "Note " + std::to_string(i));
    sql("UPDATE note SET modifiedAt = ? WHERE id = ?", times[i], id);
  }
  // Some in the archive and some locked, which are read apart, before the others: the last
  // day's first time then comes from the archive, and a time past the last moment from Notes.
  sql("UPDATE note SET location = 'archive' WHERE id IN ('n1', 'n5', 'n14', 'n20', 'n21')");
  sql("UPDATE note SET isLocked = 1 WHERE id IN ('n2', 'n9', 'n30')");
  const std::map<std::string, double> want = db.read([&](Connection& c) {
    std::map<std::string, double> days;
    auto s = c.prepare("SELECT id, julianday(modifiedAt) FROM note");
    while (s.step()) days[s.columnText(0)] = s.columnDouble(1);
    return days;
  });
  const QuickOpen index = build();
  ASSERT_EQ(index.noteIds.size(), times.size());
  std::map<std::string, double> got;
  for (std::size_t i = 0; i < index.noteIds.size(); ++i)
    got[index.noteIds[i]] = index.noteModified[i];
  EXPECT_EQ(got, want);
}

// On a library file the tag tree is read by another reader while the notes are read: the index
// is the one read on a single connection, and both readers keep to the snapshot of the read.
class QuickOpenIndexFileTest : public QuickOpenIndexTest {
 protected:
  QuickOpenIndexFileTest() { db = AppDatabase(dir.path() / "Morvelin.sqlite"); }
  TempDir dir;

  // Read on the writer, which serves no read: nothing else reads alongside it.
  QuickOpen buildAlone(const std::optional<Workspace>& workspace = std::nullopt) {
    return db.write(
        [&](Connection& c) { return QuickOpenIndex::build(c, now, calendar, workspace, "en_US"); });
  }
  static void expectSame(const QuickOpen& a, const QuickOpen& b, const std::string& what) {
    EXPECT_EQ(a.noteIds, b.noteIds) << what;
    EXPECT_EQ(a.noteCorpus, b.noteCorpus) << what;
    EXPECT_EQ(a.noteBaseScores, b.noteBaseScores) << what;
    EXPECT_EQ(a.tags, b.tags) << what;
    EXPECT_EQ(a.locations, b.locations) << what;
    EXPECT_EQ(a.templates, b.templates) << what;
  }
};

TEST_F(QuickOpenIndexFileTest, TagsReadAlongsideTheNotesAreTheTagsReadAfterThem) {
  add("work", "Work plan #a/b/c #work");
  add("home", "Héllo home #home", now - hours(30));
  add("tpl", "Meeting template\n#template");
  add("gone", "Trashed #trashed");
  sql("UPDATE note SET location = 'trash' WHERE id = 'gone'");
  sql("INSERT INTO tag (id, pathKey, displayPath, isPinned) VALUES ('t-pin', 'pin', 'Pin', 1)");
  for (const std::optional<Workspace>& workspace :
       {std::optional<Workspace>(), std::optional<Workspace>(Workspace("a"))})
    expectSame(build(workspace), buildAlone(workspace), workspace ? "in a" : "all");

  const QuickOpen before = build();
  ASSERT_EQ(titles(before.tags.results),
            (Strings{"a", "a/b", "a/b/c", "home", "Pin", "template", "work"}));
  db.read([&](Connection& c) {
    const QuickOpen first = QuickOpenIndex::build(c, now, calendar, std::nullopt, "en_US");
    add("later", "Written meanwhile #later");
    expectSame(QuickOpenIndex::build(c, now, calendar, std::nullopt, "en_US"), first,
               "within one read");
  });
  EXPECT_EQ(titles(build().tags.results),
            (Strings{"a", "a/b", "a/b/c", "home", "later", "Pin", "template", "work"}));
}

// A window's sidebar already holds the tag tree of its workspace: quick open offers its tags
// instead of reading them again, and they are exactly the tags it reads, whatever the counts.
TEST_F(QuickOpenIndexFileTest, TagsOfTheSidebarsTreeAreTheTagsItReads) {
  add("work", "Work plan #a/b/c #work #idea/draft");
  add("home", "Home #home #a", now - hours(30));
  add("kept", "Kept #archived #a/b");
  sql("UPDATE note SET location = 'archive' WHERE id = 'kept'");
  add("gone", "Trashed #trashed #work");
  sql("UPDATE note SET location = 'trash' WHERE id = 'gone'");
  sql("INSERT INTO tag (id, pathKey, displayPath, isPinned) VALUES ('t-pin', 'pin', 'Pin', 1)");
  for (const std::optional<Workspace>& workspace :
       {std::optional<Workspace>(), std::optional<Workspace>(Workspace("a")),
        std::optional<Workspace>(Workspace("home"))}) {
    const std::vector<TagNode> sidebar =
        db.read([&](Connection& c) { return LibraryQueries::tagTree(workspace, c); });
    const QuickOpen given = db.read([&](Connection& c) {
      return QuickOpenIndex::build(c, now, calendar, workspace, "en_US", &sidebar);
    });
    expectSame(given, build(workspace), workspace ? "in " + workspace->key() : "all");
  }
  EXPECT_EQ(titles(build().tags.results),
            (Strings{"a", "a/b", "a/b/c", "home", "idea", "idea/draft", "Pin", "work"}));
}

}  // namespace
}  // namespace kivo::test
