#include "gettingstarted/getting_started_notes.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

using Ids = std::vector<std::string>;

class GettingStartedTest : public StoreTest {
 protected:
  Ids idsByModifiedDate() {
    return textColumn(db_, "SELECT id FROM note ORDER BY modifiedAt DESC");
  }
  std::optional<std::string> seededSetting() {
    return scalar<std::string>("SELECT value FROM setting WHERE key = 'gettingStartedSeeded'");
  }
  std::int64_t noteCount() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM note"); }
  // total_changes() of the writer connection: unchanged when a write changed no row.
  std::int64_t writerChanges() {
    return db_.write(
        [](Connection& c) { return *c.selectOne<std::int64_t>("SELECT total_changes()"); });
  }
  const std::string& id(std::size_t position) {
    static const Ids ids = GettingStartedNotes::noteIds();
    return ids.at(position);
  }
};

TEST_F(GettingStartedTest, ANewLibraryIsSeededOnceInCatalogueOrder) {
  EXPECT_EQ(GettingStartedNotes::seedIfNew(store_, true), GettingStartedNotes::noteIds());

  EXPECT_EQ(idsByModifiedDate(), GettingStartedNotes::noteIds());
  EXPECT_EQ(*scalar<std::int64_t>(
                "SELECT COUNT(*) FROM note WHERE revision <> 1 OR createdAt <> modifiedAt OR "
                "location <> 'notes' OR trashedAt IS NOT NULL OR isLocked <> 0"),
            0);
  EXPECT_EQ(scalar<std::string>("SELECT modifiedAt FROM note WHERE id = ?", id(0)),
            "2026-10-28 12:00:00.000");
  EXPECT_EQ(scalar<std::string>("SELECT modifiedAt FROM note WHERE id = ?", id(11)),
            "2026-10-28 11:49:00.000");
  // Every note carries the one tag, and the texts make no other tag.
  EXPECT_EQ(
      textColumn(db_,
                 "SELECT DISTINCT t.displayPath FROM tag t JOIN note_tag nt ON nt.tagId = t.id"),
      Ids{"getting started"});
  EXPECT_EQ(*scalar<std::int64_t>("SELECT COUNT(DISTINCT noteId) FROM note_tag"), 12);
  EXPECT_EQ(seededSetting(), "true");

  // Seeded once: the setting keeps a later launch out, even after the notes are gone.
  exec("DELETE FROM note");
  EXPECT_TRUE(GettingStartedNotes::seedIfNew(store_, true).empty());
  EXPECT_EQ(noteCount(), 0);
}

TEST_F(GettingStartedTest, OnlyAnUntouchedLibraryIsSeeded) {
  EXPECT_TRUE(GettingStartedNotes::seedIfNew(store_, false).empty());
  EXPECT_EQ(noteCount(), 0);
  EXPECT_FALSE(seededSetting());

  const auto notes = GettingStartedNotes::load();
  struct Case {
    const char* name;
    const char* setup;
  };
  const Case cases[] = {
      {"a trashed note",
       "INSERT INTO note (id, createdAt, modifiedAt, location, trashedAt) VALUES "
       "('t', 'x', 'x', 'trash', 'x')"},
      {"an external reference and no note",
       "INSERT INTO external_ref (source, externalId) VALUES ('bear', 'B1')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM note");
    exec("DELETE FROM external_ref");
    exec(c.setup);
    const std::int64_t before = noteCount();
    EXPECT_TRUE(
        db_.write([&](Connection& conn) { return GettingStartedNotes::insert(conn, notes); })
            .empty());
    EXPECT_EQ(noteCount(), before);
    EXPECT_FALSE(seededSetting());
  }
}

TEST_F(GettingStartedTest, RestoreAddsMovesBackAndLeavesTheRest) {
  GettingStartedNotes::seedIfNew(store_, true);
  exec("UPDATE note SET location = 'trash', trashedAt = modifiedAt WHERE id = ?", id(0));
  exec("DELETE FROM note WHERE id IN (?, ?)", id(3), id(7));
  exec("UPDATE note SET location = 'archive', archivedAt = modifiedAt WHERE id = ?", id(5));
  exec("UPDATE note SET text = 'my own words', revision = 4 WHERE id = ?", id(2));
  exec("DELETE FROM setting");

  const auto restoration = GettingStartedNotes::restore(store_);
  EXPECT_EQ(restoration.added, (Ids{id(3), id(7)}));
  EXPECT_EQ(restoration.movedBackFromTrash, Ids{id(0)});
  EXPECT_EQ(restoration.alreadyPresent,
            (Ids{id(1), id(2), id(4), id(5), id(6), id(8), id(9), id(10), id(11)}));
  EXPECT_TRUE(restoration.changedLibrary());
  EXPECT_EQ(scalar<std::string>("SELECT location || '/' || revision || '/' || "
                                "ifnull(trashedAt, '-') FROM note WHERE id = ?",
                                id(0)),
            "notes/2/-");
  EXPECT_EQ(scalar<std::string>("SELECT location FROM note WHERE id = ?", id(5)), "archive");
  EXPECT_EQ(text(id(2)), "my own words");
  EXPECT_EQ(revision(id(3)), 1);
  EXPECT_EQ(seededSetting(), "true");

  const std::int64_t changes = writerChanges();
  const auto again = GettingStartedNotes::restore(store_);
  EXPECT_FALSE(again.changedLibrary());
  EXPECT_EQ(again.alreadyPresent, GettingStartedNotes::noteIds());
  EXPECT_EQ(writerChanges(), changes);
}

TEST_F(GettingStartedTest, AnUnreadableResourceFailsBeforeAnythingIsWritten) {
  const std::string broken = "getting-started-9-ideas-logs-references";
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    bool throws;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"not UTF-8", std::string("# Ideas\n\xC3(", 10), false},
      {"unreadable", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = [&](std::string_view fileName) -> std::optional<std::string> {
      if (fileName != broken + ".md") return GettingStartedNotes::bundledResource(fileName);
      if (c.throws) throw std::runtime_error("read failed");
      return c.bytes;
    };
    const auto expected = GettingStartedError::resourceMissing(broken);
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { GettingStartedNotes::load(lookup); },
             [&] { GettingStartedNotes::seedIfNew(store_, true, lookup); },
             [&] { GettingStartedNotes::restore(store_, lookup); }}) {
      try {
        attempt();
        ADD_FAILURE() << "no error";
      } catch (const GettingStartedError& error) {
        EXPECT_EQ(error, expected);
      }
    }
    EXPECT_EQ(noteCount(), 0);
    EXPECT_FALSE(seededSetting());
  }
}

TEST_F(GettingStartedTest, TheTextsAreShortTrueAndLinkedAmongThemselves) {
  // Line endings are normalised as the texts are loaded.
  const auto notes = GettingStartedNotes::load([](std::string_view fileName) {
    auto text = GettingStartedNotes::bundledResource(fileName);
    if (text) *text = std::regex_replace(*text, std::regex("\n"), "\r\n");
    return text;
  });
  EXPECT_EQ(notes, GettingStartedNotes::load());
  ASSERT_EQ(notes.size(), 12u);

  const std::regex foreign(R"(Touch ID|Finder|System Settings|\bMac\b)");
  std::set<std::string> titles;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const auto& note = notes[i];
    SCOPED_TRACE(note.slug);
    EXPECT_EQ(note.slug, GettingStartedNotes::catalogue[i].slug);
    EXPECT_FALSE(note.title.empty());
    EXPECT_EQ(note.text.rfind("# " + note.title + "\n", 0), 0u);
    EXPECT_EQ(note.text.find('\r'), std::string::npos);
    EXPECT_FALSE(std::regex_search(note.text, foreign));
    EXPECT_LT(note.text.size(), 2000u);
    titles.insert(note.title);
  }
  EXPECT_EQ(titles.size(), 12u);

  GettingStartedNotes::seedIfNew(store_, true);
  EXPECT_GT(*scalar<std::int64_t>("SELECT COUNT(*) FROM wiki_link"), 0);
  EXPECT_EQ(textColumn(db_,
                       "SELECT w.targetTitle FROM wiki_link w WHERE NOT EXISTS (SELECT 1 FROM "
                       "note n WHERE n.titleKey = w.targetKey AND n.id <> w.sourceNoteId)"),
            Ids{});
}

}  // namespace
}  // namespace kivo::test
