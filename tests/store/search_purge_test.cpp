#include "store/search_purge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "store/note_rows.h"
#include "store/tag_position.h"
#include "store/tag_rewrite.h"
#include "test_support/store_fixture.h"

namespace kivo::test {
namespace {

// The fixture's words hold no "z" or "q", so the old tag's stored terms and trigrams ("zq…",
// "zqo", "qol") share no prefix with a neighbour and appear whole in the index pages.
class SearchPurgeTest : public StoreTest {
 protected:
  void SetUp() override {
    insert("a", "Plan for the week\nbuy a xylophone\n#zqoldmark");
    insert("b", "Garden notes\nwater the roses\n#zqoldmark/sub");
    insert("c", "Other things\nnothing tagged here");
  }

  // Whether an index's pages or page separators hold the bytes anywhere, live or stale.
  bool stored(const std::string& table, const std::string& bytes) {
    const std::string sql =
        "SELECT EXISTS (SELECT 1 FROM " + table +
        "_data WHERE instr(block, CAST(?1 AS BLOB)) > 0) OR EXISTS (SELECT 1 FROM " + table +
        "_idx WHERE instr(term, CAST(?1 AS BLOB)) > 0)";
    return *scalar<bool>(sql.c_str(), bytes);
  }
  bool oldTagStored() { return stored("note_fts", "qoldmark") || stored("note_fts_trigram", "zqo"); }

  std::vector<std::string> matching(const std::string& table, const std::string& query) {
    return textColumn(db_,
                      ("SELECT c.noteId FROM " + table +
                       " f JOIN note_search_content c ON c.rowid = f.rowid WHERE " + table +
                       " MATCH ? ORDER BY c.noteId")
                          .c_str(),
                      query);
  }

  void expectIntact() {
    for (const char* table : {"note_fts", "note_fts_trigram"}) {
      EXPECT_NO_THROW(exec((std::string("INSERT INTO ") + table + " (" + table +
                            ") VALUES ('integrity-check')")
                               .c_str()))
          << table;
      EXPECT_EQ(scalar<std::int64_t>(
                    (std::string("SELECT v FROM ") + table + "_config WHERE k = 'secure-delete'")
                        .c_str()),
                1)
          << table;
    }
  }

  void edit(const std::string& id, const std::string& text) {
    db_.write([&](Connection& c) {
      NoteRows::writeText(c, id, text, revision(id), at(9), false);
    });
  }

  bool purge() {
    const std::atomic<bool> stop = false;
    return SearchPurge::run(db_, stop, std::chrono::milliseconds(0));
  }
};

TEST_F(SearchPurgeTest, RenameLeavesTheOldTagUntilThePurgeDropsIt) {
  ASSERT_TRUE(oldTagStored());
  const auto result = TagRewrites::renameTag(store_, "zqoldmark", "newmark", at(1), false);
  EXPECT_EQ(result.changedNoteIds, (std::vector<std::string>{"a", "b"}));

  // Searches already see only the new texts; the old entries wait in older segments.
  EXPECT_TRUE(matching("note_fts", "zqoldmark").empty());
  EXPECT_TRUE(matching("note_fts_trigram", "zqoldmark").empty());
  EXPECT_EQ(matching("note_fts", "newmark"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(oldTagStored());
  EXPECT_TRUE(SearchPurge::isOwed(db_));
  expectIntact();

  EXPECT_TRUE(purge());
  EXPECT_FALSE(SearchPurge::isOwed(db_));
  EXPECT_FALSE(oldTagStored());
  EXPECT_EQ(matching("note_fts", "newmark"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(matching("note_fts_trigram", "xylophone"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(matching("note_fts", "roses"), (std::vector<std::string>{"b"}));
  expectIntact();
  // Nothing owed: a step does nothing and says so.
  EXPECT_FALSE(SearchPurge::step(db_));
}

TEST_F(SearchPurgeTest, EveryOtherWriteKeepsSecureDelete) {
  const struct {
    const char* name;
    std::function<void()> before;
    const char* word;  // a word of its own, whose stored term and first trigram are unique
    const char* term;
    const char* trigram;
  } cases[] = {
      {"after adding a tag",
       [&] {
         store_.addTag("extra", {"c"}, TagPosition::bottom, at(1), false);
         EXPECT_TRUE(SearchPurge::isOwed(db_));
       },
       "jumbuck", "umbuck", "jum"},
      {"after a rename",
       [&] { TagRewrites::renameTag(store_, "zqoldmark", "job", at(1), false); }, "xenolith",
       "enolith", "xen"},
      {"after a rewrite that failed",
       [&] {
         EXPECT_THROW(db_.write([&](Connection& c) {
           SearchPurge::withoutSecureDelete(c, [&] {
             NoteRows::writeText(c, "b", "Garden notes\nwater the roses", revision("b"), at(1),
                                 false);
             throw std::runtime_error("cut");
           });
         }),
                      std::runtime_error);
       },
       "wyvern", "yvern", "wyv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    insert(c.word, std::string("Fresh ") + c.word);
    ASSERT_TRUE(stored("note_fts", c.term));
    ASSERT_TRUE(stored("note_fts_trigram", c.trigram));
    // An edit that removes a word takes it out of both indexes at once.
    edit(c.word, "Fresh");
    EXPECT_FALSE(stored("note_fts", c.term));
    EXPECT_FALSE(stored("note_fts_trigram", c.trigram));
    expectIntact();
  }
  EXPECT_EQ(text("b"), "Garden notes\nwater the roses\n#job/sub");
  EXPECT_EQ(text("c"), "Other things\nnothing tagged here\n#extra");
}

TEST_F(SearchPurgeTest, APurgeCutShortByACrashOrAQuitFinishesAtTheNextLaunch) {
  // A rename in a process killed before any purge step.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    AppDatabase db(paths_.databaseURL());
    NoteStore store(db, nullptr, paths_);
    TagRewrites::renameTag(store, "zqoldmark", "newmark", at(1), false);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(text("a"), "Plan for the week\nbuy a xylophone\n#newmark");

  // The next launch opens the library afresh; a quit stops the purge after a step.
  AppDatabase relaunched(paths_.databaseURL());
  ASSERT_TRUE(SearchPurge::isOwed(relaunched));
  EXPECT_TRUE(SearchPurge::step(relaunched, 1));
  const std::atomic<bool> quitting = true;
  EXPECT_FALSE(SearchPurge::run(relaunched, quitting, std::chrono::milliseconds(0)));
  EXPECT_TRUE(SearchPurge::isOwed(relaunched));

  AppDatabase again(paths_.databaseURL());
  const std::atomic<bool> stop = false;
  EXPECT_TRUE(SearchPurge::run(again, stop, std::chrono::milliseconds(0), 1));
  EXPECT_FALSE(SearchPurge::isOwed(again));
  EXPECT_FALSE(oldTagStored());
  EXPECT_EQ(matching("note_fts", "newmark"), (std::vector<std::string>{"a", "b"}));
  expectIntact();
}

}  // namespace
}  // namespace kivo::test
