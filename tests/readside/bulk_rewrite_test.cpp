// Bulk rewrites write the search content of all their notes in one statement at the end: the
// full-text indexes must come out as if each note had been written on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/note_indexer.h"
#include "store/note_store.h"
#include "store/tag_position.h"
#include "store/tag_rewrite.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

class BulkRewriteTest : public StoreTest {
 protected:
  // The notes whose search content the full-text index finds for a quoted term.
  std::vector<std::string> found(const char* table, const std::string& term) {
    return textColumn(db_,
                      "SELECT c.noteId FROM note_search_content c WHERE c.rowid IN (SELECT "
                      "rowid FROM " +
                          std::string(table) + " WHERE " + table + " MATCH ?) ORDER BY c.noteId",
                      "\"" + term + "\"");
  }
  void expectIndexesIntact() {
    db_.write([](Connection& c) {
      for (const char* table : {"note_fts", "note_fts_trigram"})
        c.execute(std::string("INSERT INTO ") + table + " (" + table +
                  ", rank) VALUES ('integrity-check', 1)");
    });
  }
  std::string body(const std::string& id) {
    return scalar<std::string>("SELECT body FROM note_search_content WHERE noteId = ?", id)
        .value_or("<none>");
  }
};

using Ids = std::vector<std::string>;

TEST_F(BulkRewriteTest, RenameMoveAndDeleteLeaveTheFullTextIndexesInStep) {
  // Written out of rowid order, so the batch has to put them back in order.
  insert("c", "Gamma notes #work/plan");
  insert("a", "Alpha notes #work");
  insert("b", "Beta notes #work #home");
  insert("d", "Delta notes #home");
  TagRewrites::renameTag(store_, "work", "job", at(10), false);
  EXPECT_EQ(found("note_fts", "job"), (Ids{"a", "b", "c"}));
  EXPECT_EQ(found("note_fts", "work"), Ids{});
  EXPECT_EQ(found("note_fts_trigram", "#job/plan"), Ids{"c"});
  EXPECT_EQ(body("a"), "alpha notes #job");
  expectIndexesIntact();

  TagRewrites::deleteTag(store_, "home", at(20), false);
  EXPECT_EQ(found("note_fts", "home"), Ids{});
  EXPECT_EQ(found("note_fts_trigram", "notes"), (Ids{"a", "b", "c", "d"}));
  expectIndexesIntact();

  TagRewrites::setNoteType(store_, NoteType::idea, {"d", "a"}, at(30), false);
  EXPECT_EQ(found("note_fts", "idea"), (Ids{"a", "d"}));
  expectIndexesIntact();
}

TEST_F(BulkRewriteTest, HeldBackContentIsWrittenOnlyOnApplyAndLockingDropsIt) {
  insert("a", "Alpha");
  insert("b", "Beta");
  db_.write([&](Connection& c) {
    NoteIndexer::SearchContentBatch batch(c);
    c.execute("UPDATE note SET text = 'Alpha two' WHERE id = 'a'");
    NoteIndexer::index("a", "Alpha two", c);
    c.execute("UPDATE note SET text = 'Beta two' WHERE id = 'b'");
    NoteIndexer::index("b", "Beta two", c);
    c.execute("UPDATE note SET isLocked = 1 WHERE id = 'b'");
    NoteIndexer::index("b", "Beta two", c);
    EXPECT_EQ(*c.selectOne<std::string>("SELECT body FROM note_search_content WHERE noteId = 'a'"),
              "alpha");
    batch.apply();
  });
  EXPECT_EQ(body("a"), "alpha two");
  EXPECT_EQ(body("b"), "<none>");
  EXPECT_EQ(found("note_fts", "two"), Ids{"a"});
  expectIndexesIntact();
}

TEST_F(BulkRewriteTest, AddTagLeavesEveryRowAsWritingEachNoteOnItsOwnWould) {
  insert("c", "Gamma plan #work");
  insert("a", "Alpha plan");
  insert("b", "Beta plan #home");
  insert("d", "Delta #Added/Sub");
  store_.setPinned({"b"}, true, "home");
  // A tag no note carries, as an older library may hold: the first written note drops it.
  exec("INSERT INTO tag (id, pathKey, displayPath) VALUES ('stray', 'stray', 'stray')");
  const auto tagIds = [&] { return textColumn(db_, "SELECT pathKey || ' ' || id FROM tag"); };
  const auto tagsOf = [&](const std::string& id) {
    return textColumn(db_,
                      "SELECT t.pathKey || (CASE WHEN nt.isDirect THEN '' ELSE ' (parent)' END) "
                      "FROM note_tag nt JOIN tag t ON t.id = nt.tagId WHERE nt.noteId = ? "
                      "ORDER BY t.pathKey",
                      id);
  };

  // Nothing to write: nothing changes, the stray tag included.
  const auto before = tagIds();
  store_.addTag("added/sub", {"d"}, TagPosition::bottom, at(1), false);
  EXPECT_EQ(tagIds(), before);
  EXPECT_EQ(revision("d"), 1);

  store_.addTag("added/sub", {"c", "a", "d", "b"}, TagPosition::bottom, at(2), false);
  EXPECT_EQ(text("a"), "Alpha plan\n#added/sub");
  EXPECT_EQ(revision("d"), 1);
  EXPECT_FALSE(tagExists("stray"));
  const auto after = tagIds();
  for (const auto& row : before) {  // the tags that stay keep their ids
    if (row.rfind("stray ", 0) != 0) {
      EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << row;
    }
  }
  EXPECT_EQ(tagsOf("b"), (Ids{"added (parent)", "added/sub", "home"}));
  EXPECT_EQ(tagsOf("c"), (Ids{"added (parent)", "added/sub", "work"}));
  EXPECT_EQ(pinKeys("b"), Ids{"home"});
  EXPECT_EQ(body("c"), "gamma plan #work\n#added/sub");
  EXPECT_EQ(found("note_fts", "added"), (Ids{"a", "b", "c", "d"}));
  EXPECT_EQ(found("note_fts_trigram", "#added/sub"), (Ids{"a", "b", "c", "d"}));
  EXPECT_EQ(found("note_fts", "plan"), (Ids{"a", "b", "c"}));
  expectIndexesIntact();

  // A refusal part way rolls back the search rows of the notes written before it.
  EXPECT_EQ(refusal([&] {
              store_.addTag("later", {"a", "gone"}, TagPosition::top, at(3), false);
            }),
            StoreError::noteNotFound("gone"));
  EXPECT_EQ(found("note_fts", "later"), Ids{});
  EXPECT_EQ(body("a"), "alpha plan\n#added/sub");
  expectIndexesIntact();
}

}  // namespace
}  // namespace kivo::test
