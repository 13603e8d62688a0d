/*
 * Checks how titles fold into keys, which notes the title index lists and when it reads them
 * again, and how parsed headings are cached. The index tests run against a library database and
 * count rebuilds through a hook, so a cache hit shows as an unchanged count or as the very same
 * list. The heading tests need no database and read the parse counter instead.
 */
#include "search/note_title_index.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support/library_fixture.h"

namespace kivo::test {
namespace {

using std::chrono::hours;

TEST(NoteTitleFold, KeysAndWordStartsInBytes) {
  const struct {
    const char* title;
    const char* key;
    std::vector<std::size_t> wordStarts;
  } cases[] = {
      {"Q3 plan: next-steps", "q3 plan: next-steps", {3, 9, 14}},
      {"日本 語", "日本 語", {7}},
      {"  Hello   World ", "hello world", {6}},
      {"2024 review", "2024 review", {5}},
      {"Ünïcode Title", "unicode title", {8}},
      {"", "", {}},
  };
  // Word starts are byte offsets into the key, and the start at 0 is left out. In "日本 語" two
  // three-byte characters and a space put the second word at 7; "Ünïcode Title" gives 8 because
  // its key is plain ASCII.
  for (const auto& c : cases) {
    NoteTitleIndex::Fold fold = NoteTitleIndex::fold(c.title);
    EXPECT_EQ(fold.title, c.title);
    EXPECT_EQ(fold.key, c.key) << c.title;
    EXPECT_EQ(fold.wordStarts, c.wordStarts) << c.title;
  }
}

class NoteTitleIndexTest : public RecentLibraryTest {
 protected:
  NoteTitleIndex index;
  int rebuilds = 0;

  void SetUp() override {
    index.setRebuildHook([this] { ++rebuilds; });
  }
  // The index takes a connection per call, so each lookup runs inside a read of the database.
  NoteTitleIndex::Entries entries() {
    return db.read([&](Connection& c) { return index.entries(c); });
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : *entries()) out.push_back(e.id);
    return out;
  }
};

TEST_F(NoteTitleIndexTest, ListsOneLiveNotePerTitleKey) {
  add("old", "Plan", now - hours(5));
  add("new", "plan", now - hours(1));
  add("tieA", "Same", now - hours(2));
  add("tieB", "SAME", now - hours(2));
  add("archived", "Shelf", now - hours(3));
  sql("UPDATE note SET location = 'archive' WHERE id = 'archived'");
  add("trashed", "Bin", now);
  sql("UPDATE note SET location = 'trash' WHERE id = 'trashed'");
  add("deleted", "Erased", now);
  sql("UPDATE note SET deletedAt = ? WHERE id = 'deleted'", now);
  add("untitled", "", now);

  // "old" and "new" share the key "plan" and the later time wins; of the equal times tieB stays.
  // Archived notes are listed, but trashed, deleted and untitled ones are not.
  EXPECT_EQ(ids(), (std::vector<std::string>{"new", "tieB", "archived"}));
  EXPECT_TRUE((*entries())[2].archived);
  EXPECT_EQ((*entries())[0].title, "plan");
}

TEST_F(NoteTitleIndexTest, RebuildsOnlyWhenTheTableChangesOrOnInvalidation) {
  EXPECT_TRUE(entries()->empty());
  EXPECT_TRUE(entries()->empty());
  add("a", "Alpha", now - hours(2));
  add("b", "Beta", now - hours(1));
  auto first = entries();
  // Three calls so far but one rebuild: the two on the empty library did not run the hook.
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(entries(), first);  // the same list, not read again
  EXPECT_EQ(rebuilds, 1);

  // A change the fingerprint cannot see needs the invalidation.
  sql("UPDATE note SET title = 'Alphabet', titleKey = 'alphabet' WHERE id = 'a'");
  EXPECT_EQ(entries(), first);
  index.invalidate();
  auto second = entries();
  EXPECT_EQ(rebuilds, 2);
  // Alpha is an hour older than Beta, so it is the second entry.
  EXPECT_EQ((*second)[1].key, "alphabet");

  // A new row does change the fingerprint, so no invalidation is needed here.
  add("c", "Gamma", now);
  EXPECT_EQ(entries()->size(), 3u);
  EXPECT_EQ(rebuilds, 3);
}

TEST_F(NoteTitleIndexTest, InvalidationDuringARebuildKeepsItsListUncached) {
  add("a", "Alpha");
  // This replaces the hook from SetUp, so it has to do the counting itself. Only the first rebuild
  // is disturbed; the second is stored and serves the third call.
  index.setRebuildHook([this] {
    ++rebuilds;
    if (rebuilds == 1) index.invalidate();
  });
  EXPECT_EQ(entries()->size(), 1u);
  EXPECT_EQ(entries()->size(), 1u);
  EXPECT_EQ(rebuilds, 2);  // the first list was not stored
  EXPECT_EQ(entries()->size(), 1u);
  EXPECT_EQ(rebuilds, 2);
}

TEST_F(NoteTitleIndexTest, CancelledRebuildThrowsAndKeepsTheOldCache) {
  for (int i = 0; i < 1100; ++i) add("n" + std::to_string(i), "Title " + std::to_string(i));
  std::stop_source source;
  source.request_stop();
  EXPECT_THROW(db.read([&](Connection& c) { return index.entries(c, source.get_token()); }),
               Cancelled);
  // The throw must leave no partial list behind: the next call, without a token, gets every note.
  EXPECT_EQ(entries()->size(), 1100u);
}

TEST(LiveHeadings, CachesPerNoteRevisionAndText) {
  LiveHeadings live;
  const std::string text = "# One\ntext\n## Two\n";
  const std::vector<LiveHeadings::Heading> expected{{1, "One"}, {2, "Two"}};
  EXPECT_EQ(live.headings("n", 1, text), expected);
  EXPECT_EQ(live.headings("n", 1, text), expected);
  EXPECT_EQ(live.parses(), 1);
  // Without a revision: parsed every time, the cache left alone.
  EXPECT_EQ(live.headings("n", std::nullopt, "# Other"),
            (std::vector<LiveHeadings::Heading>{{1, "Other"}}));
  EXPECT_EQ(live.headings("n", 1, text), expected);
  EXPECT_EQ(live.parses(), 2);
  // Same note and revision, other text: parsed again.
  EXPECT_EQ(live.headings("n", 1, "### Three"), (std::vector<LiveHeadings::Heading>{{3, "Three"}}));
  EXPECT_EQ(live.parses(), 3);
  // Revision and text equal those last parsed for "n", but the note id counts too, so this is a
  // fourth parse.
  live.headings("m", 1, "### Three");
  EXPECT_EQ(live.parses(), 4);
}

}  // namespace
}  // namespace kivo::test
