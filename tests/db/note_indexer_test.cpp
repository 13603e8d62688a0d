#include "db/note_indexer.h"

#include <gtest/gtest.h>

#include "db/app_database.h"
#include "db/indexer_error.h"
#include "parser/note_parser.h"
#include "test_support/db_test_support.h"

using namespace kivo;
using test::exec;
using test::scalar;

namespace {

const Timestamp kNow = Timestamp(std::chrono::seconds(1'765'000'000));

void put(const AppDatabase& db, const std::string& id, const std::string& text,
         bool locked = false) {
  db.write([&](Connection& c) {
    c.execute(
        "INSERT INTO note (id, text, createdAt, modifiedAt, isLocked) VALUES (?, ?, 'x', 'x', ?) "
        "ON CONFLICT(id) DO UPDATE SET text = excluded.text, isLocked = excluded.isLocked",
        id, text, locked);
    NoteIndexer::index(id, text, c, kNow);
  });
}

// Rows of a query as one line each, columns separated by "|", NULL shown as "∅".
std::vector<std::string> rows(const AppDatabase& db, const std::string& sql) {
  return db.read([&](Connection& c) {
    std::vector<std::string> out;
    auto s = c.prepare(sql);
    while (s.step()) {
      std::string line;
      for (int i = 0; i < s.columnCount(); ++i) {
        if (i > 0) line += "|";
        line += s.isNull(i) ? "∅" : s.columnText(i);
      }
      out.push_back(line);
    }
    return out;
  });
}

using Rows = std::vector<std::string>;

}  // namespace

TEST(NoteIndexer, TagsGetTheirAncestorsAndOneRowPerFoldedKey) {
  auto db = AppDatabase::inMemory();
  put(db, "n", "Title\n#a/b/c #a");
  EXPECT_EQ(rows(db,
                 "SELECT t.pathKey, nt.isDirect FROM note_tag nt JOIN tag t ON t.id = nt.tagId "
                 "ORDER BY 1"),
            (Rows{"a|1", "a/b|0", "a/b/c|1"}));

  put(db, "m", "Other\n#Work #work");
  EXPECT_EQ(rows(db,
                 "SELECT t.displayPath FROM note_tag nt JOIN tag t ON t.id = nt.tagId WHERE "
                 "nt.noteId = 'm'"),
            (Rows{"Work"}));
  put(db, "k", "Third\n#WORK");
  EXPECT_EQ(rows(db, "SELECT displayPath FROM tag WHERE pathKey = 'work'"), (Rows{"Work"}));
}

TEST(NoteIndexer, LostTagsLoseTheirPinsAndUnusedTagRowsUnlessPinned) {
  auto db = AppDatabase::inMemory();
  put(db, "n", "Title\n#keep #gone #pinned");
  exec(db, "UPDATE tag SET isPinned = 1 WHERE pathKey = 'pinned'");
  exec(db, "INSERT INTO note_pin SELECT 'n', id FROM tag WHERE pathKey IN ('gone', 'keep')");
  put(db, "n", "Title\n#keep");
  EXPECT_EQ(rows(db, "SELECT pathKey FROM tag ORDER BY 1"), (Rows{"keep", "pinned"}));
  EXPECT_EQ(rows(db, "SELECT t.pathKey FROM note_pin p JOIN tag t ON t.id = p.tagId"),
            (Rows{"keep"}));
}

TEST(NoteIndexer, DerivedRowsFollowTheText) {
  auto db = AppDatabase::inMemory();
  std::string text =
      "# Café Plans\nSecond line\n## Step one\n- [ ] open\n- [x] done\n[[Other Note/Part|alias]] "
      "![](Photo.png)\n#idea";
  put(db, "n", text);
  auto subtitle = NoteParser::metadata(text).subtitle;
  EXPECT_EQ(rows(db, "SELECT title, titleKey, subtitle, noteType FROM note"),
            (Rows{"Café Plans|café plans|" + subtitle + "|idea"}));
  EXPECT_EQ(rows(db, "SELECT ordinal, targetKey, targetTitle, targetHeading, alias FROM wiki_link"),
            (Rows{"0|other note|Other Note|Part|alias"}));
  EXPECT_EQ(rows(db, "SELECT ordinal, level, text, line FROM heading ORDER BY ordinal"),
            (Rows{"0|1|Café Plans|1", "1|2|Step one|3"}));
  EXPECT_EQ(rows(db,
                 "SELECT openTodos, doneTodos, hasCode, hasImages, hasFiles, isEmpty, "
                 "attachmentNames, firstImage FROM note_stats"),
            (Rows{"1|1|0|1|0|0|Photo.png|Photo.png"}));
  EXPECT_EQ(rows(db, "SELECT title, attachmentNames FROM note_search_content"),
            (Rows{"cafe plans|photo.png"}));
  EXPECT_EQ(rows(db,
                 "SELECT n.noteId FROM note_fts f JOIN note_search_content n ON n.rowid = f.rowid "
                 "WHERE note_fts MATCH 'title : cafe'"),
            (Rows{"n"}));

  put(db, "a", "ABC");
  EXPECT_EQ(rows(db, "SELECT title FROM note_search_content WHERE noteId = 'a'"), (Rows{"abc"}));
}

TEST(NoteIndexer, IndexingTheSameTextAgainRewritesNoUnchangedRows) {
  auto db = AppDatabase::inMemory();
  std::string text = "Title\nbody words ![](a.png)\n- [ ] open\n#idea";
  put(db, "n", text);
  auto changed = db.write([&](Connection& c) {
    c.forgetChangedTables();
    NoteIndexer::index("n", text, c, kNow + std::chrono::hours(1));
    return c.takeChangedTables();
  });
  for (const char* table :
       {"note", "note_stats", "note_search_content", "note_fts", "note_fts_trigram", "attachment"})
    EXPECT_FALSE(changed.contains(table)) << table;

  // Any one changed value is still written.
  put(db, "n", "Other\nbody words ![](a.png)\n- [x] open\n#log");
  EXPECT_EQ(rows(db, "SELECT title, titleKey, noteType FROM note"), (Rows{"Other|other|log"}));
  EXPECT_EQ(rows(db, "SELECT openTodos, doneTodos, firstImage FROM note_stats"),
            (Rows{"0|1|a.png"}));
}

TEST(NoteIndexer, LockedNotesKeepOnlyWhatMayBeShown) {
  auto db = AppDatabase::inMemory();
  std::string text = "Secret title\nsubtitle\n## Heading\n[[Link]] ![](scan.png)\n#log #a/b";
  put(db, "n", text);
  exec(db, "UPDATE attachment SET ocrState = 'done', ocrText = 'words', sha256 = 'h', width = 3");
  put(db, "n", text, true);
  EXPECT_EQ(rows(db, "SELECT title, subtitle, noteType FROM note"), (Rows{"Secret title||log"}));
  for (const char* table : {"heading", "wiki_link", "note_stats", "note_search_content"})
    EXPECT_EQ(scalar<std::int64_t>(db, (std::string("SELECT count(*) FROM ") + table).c_str()), 0)
        << table;
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT count(*) FROM note_tag"), 3);
  EXPECT_EQ(rows(db, "SELECT ocrState, ocrText, sha256, width FROM attachment"),
            (Rows{"locked|∅|∅|∅"}));

  put(db, "n", text, false);
  EXPECT_EQ(rows(db, "SELECT ocrState FROM attachment"), (Rows{"pending"}));
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT count(*) FROM note_search_content"), 1);
}

TEST(NoteIndexer, AttachmentRowsAreMarkedDeletedRevivedAndRenamed) {
  auto db = AppDatabase::inMemory();
  put(db, "n", "T\n![](photo.png) ![](other.png)");
  exec(db,
       "UPDATE attachment SET ocrState = 'done', ocrText = 'Überschrift Scan' WHERE filename = "
       "'photo.png'");
  auto id = rows(db, "SELECT id FROM attachment WHERE filename = 'photo.png'");
  EXPECT_EQ(rows(db, "SELECT ocrText FROM note_search_content"), (Rows{""}));  // not yet refreshed
  db.write([](Connection& c) {
    NoteIndexer::updateOCRText("n", "T\n![](photo.png) ![](other.png)", c);
  });
  EXPECT_EQ(rows(db, "SELECT ocrText FROM note_search_content"), (Rows{"uberschrift scan"}));

  put(db, "n", "T\n![](other.png)");
  EXPECT_EQ(rows(db, "SELECT filename, deletedAt IS NOT NULL FROM attachment ORDER BY filename"),
            (Rows{"other.png|0", "photo.png|1"}));
  EXPECT_EQ(rows(db, "SELECT ocrText FROM note_search_content"), (Rows{""}));

  put(db, "n", "T\n![](Photo.png) ![](other.png)");
  EXPECT_EQ(rows(db,
                 "SELECT id, filename, deletedAt, ocrText FROM attachment WHERE filenameKey = "
                 "'photo.png'"),
            (Rows{id[0] + "|Photo.png|∅|Überschrift Scan"}));
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT count(*) FROM attachment"), 2);
}

TEST(NoteIndexer, IndexingAMissingNoteFailsAndWritesNothing) {
  auto db = AppDatabase::inMemory();
  try {
    db.write([](Connection& c) { NoteIndexer::index("absent", "Title\n#tag", c, kNow); });
    FAIL() << "indexed a missing note";
  } catch (const IndexerError& error) {
    EXPECT_EQ(error, IndexerError::noteNotFound("absent"));
  }
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT count(*) FROM tag"), 0);
}

TEST(NoteIndexer, IndexTagsWritesTagsAndTypeOnly) {
  auto db = AppDatabase::inMemory();
  put(db, "n", "Locked\n#old");
  exec(db, "UPDATE note SET isLocked = 1");
  db.write([](Connection& c) { NoteIndexer::indexTags({"ref", "x/y"}, "n", c, kNow); });
  EXPECT_EQ(rows(db,
                 "SELECT t.pathKey, nt.isDirect FROM note_tag nt JOIN tag t ON t.id = nt.tagId "
                 "ORDER BY 1"),
            (Rows{"ref|1", "x|0", "x/y|1"}));
  EXPECT_EQ(rows(db, "SELECT noteType FROM note"), (Rows{"reference"}));
  // Tags no longer used are left for the next full index.
  EXPECT_EQ(scalar<std::int64_t>(db, "SELECT count(*) FROM tag WHERE pathKey = 'old'"), 1);
}

// A locked note whose edit drops a tag keeps no pin within it, as an open note's index does.
TEST(NoteIndexer, IndexTagsKeepsOnlyThePinsWithinTheTagsItWrites) {
  auto db = AppDatabase::inMemory();
  put(db, "n", "Locked\n#old #x/y");
  exec(db, "INSERT INTO note_pin SELECT 'n', id FROM tag WHERE pathKey IN ('old', 'x')");
  exec(db, "UPDATE note SET isLocked = 1");
  db.write([](Connection& c) { NoteIndexer::indexTags({"x/y"}, "n", c, kNow); });
  EXPECT_EQ(rows(db, "SELECT t.pathKey FROM note_pin p JOIN tag t ON t.id = p.tagId"),
            (Rows{"x"}));
}

TEST(LibraryDataFills, AnOldLibraryEndsWithTheRowsTheIndexerWouldWrite) {
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"a", "# First\nsubtitle #Work/Plans\n[[Second]] ![](Photo.PNG) ![](photo.png)\n#ref"},
      {"b", "Second\n- [ ] task\n```\ncode\n```\n[doc](doc.pdf)<!-- {\"embed\":\"true\"} -->"},
      {"c", "Ünïcode Tïtle\n#idea"},
  };
  // The same notes, once written by the first build and migrated, once indexed afresh.
  auto old = DatabasePool::openInMemory();
  {
    Migrator first;
    first.registerMigration("v1", libraryMigrator().migrations()[0].body);
    first.migrate(*old);
    old->write([&](Connection& c) {
      for (const auto& [id, text] : notes)
        c.execute("INSERT INTO note (id, text, createdAt, modifiedAt) VALUES (?, ?, ?, ?)", id,
                  text, kNow, kNow);
    });
  }
  libraryMigrator().migrate(*old);
  auto fresh = AppDatabase::inMemory();
  for (const auto& [id, text] : notes) put(fresh, id, text);

  const char* queries[] = {
      "SELECT id, title, titleKey, subtitle, noteType FROM note ORDER BY id",
      "SELECT nt.noteId, t.pathKey, t.displayPath, nt.isDirect FROM note_tag nt JOIN tag t ON t.id "
      "= nt.tagId ORDER BY 1, 2",
      "SELECT * FROM wiki_link ORDER BY 1, 2",
      "SELECT * FROM heading ORDER BY 1, 2",
      "SELECT * FROM note_stats ORDER BY 1",
      "SELECT noteId, title, body, attachmentNames, ocrText FROM note_search_content ORDER BY 1",
      "SELECT noteId, filename, filenameKey, deletedAt, ocrState FROM attachment ORDER BY 1, 2",
  };
  auto migratedRows = [&](const char* sql) {
    return old->read([&](Connection& c) {
      std::vector<std::string> out;
      auto s = c.prepare(sql);
      while (s.step()) {
        std::string line;
        for (int i = 0; i < s.columnCount(); ++i)
          line += (s.isNull(i) ? "∅" : s.columnText(i)) + "|";
        out.push_back(line);
      }
      return out;
    });
  };
  for (const char* sql : queries) {
    auto expected = rows(fresh, sql);
    for (auto& line : expected) line += "|";
    EXPECT_EQ(migratedRows(sql), expected) << sql;
  }
  EXPECT_EQ(rows(fresh, "SELECT filename FROM attachment WHERE noteId = 'a'"), (Rows{"Photo.PNG"}));
}
