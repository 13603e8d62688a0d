/*
 * Pins quick open from the bottom up: the score of one query against one key, the folding of
 * entries, the parsing of typed text into a list kind and a remaining query, and then the order of
 * whole result lists. The ranking tests fill the index's arrays by hand, so scores, days and
 * archive flags are exact and no database is involved.
 */
#include <gtest/gtest.h>

#include <limits>

#include "foundation/search_fold.h"
#include "foundation/search_unicode.h"
#include "search/quick_open.h"

namespace kivo::test {
namespace {

// Both texts become Unicode scalars first, so scoring steps over characters and not bytes. No
// value means no match, which is different from a score of 0.
std::optional<std::int64_t> score(const std::string& query, const std::string& key) {
  std::u32string q = detail::searchScalars(query);
  std::u32string k = detail::searchScalars(key);
  QuickOpen::Scratch scratch(k.size());
  return QuickOpen::fuzzyScore(q, k, scratch);
}

TEST(FuzzyScore, ReproducesTheReferenceTable) {
  const struct {
    const char* query;
    const char* key;
    std::int64_t expected;
  } cases[] = {
      {"a", "a", 36},
      {"a", "xa", 16},
      {"a", "x-a", 32},
      {"ab", "ab", 62},
      {"ab", "a b", 57},
      {"qo", "quick open", 53},
      {"mn", "meeting notes", 51},
      {"mtg", "meeting notes", 60},
      {"today", "today", 140},
      {"today", "ctoday", 96},
      {"proj", "project plan", 114},
  };
  // Position decides much of the score: a lone "a" gets 36 at the start of the key, 32 after a
  // hyphen and 16 inside a word. Gaps cost as well, so "ab" gets 62 in "ab" but 57 in "a b".
  for (const auto& c : cases) {
    EXPECT_EQ(score(c.query, c.key), c.expected) << c.query << " in " << c.key;
  }
}

TEST(FuzzyScore, NoMatchUnlessSubsequence) {
  // An empty query matches every key with a neutral 0, so callers must test for a value and not
  // for a score above zero.
  EXPECT_EQ(score("", "anything"), 0);
  EXPECT_EQ(score("ab", "a"), std::nullopt);
  EXPECT_EQ(score("ba", "ab"), std::nullopt);
  EXPECT_EQ(score("x", ""), std::nullopt);
  // A letter after a non-ASCII letter is inside a word; after a symbol it starts one.
  EXPECT_EQ(score("b", "éb"), 16);
  EXPECT_EQ(score("b", "→b"), 32);
}

TEST(FuzzyScore, ScratchNarrowerThanTheKeyStillScores) {
  std::u32string q = U"ab";
  std::u32string k = U"a long key that ends with b";
  // The scratch is made for one scalar while the key has 27, and the matches sit on the first and
  // the last of them. A score cut off at the scratch's width would miss the "b".
  QuickOpen::Scratch narrow(1);
  QuickOpen::Scratch wide(k.size());
  EXPECT_EQ(QuickOpen::fuzzyScore(q, k, narrow), QuickOpen::fuzzyScore(q, k, wide));
}

// An entry keyed by a text it folds itself holds the key of the text's fold, whatever the text:
// ASCII letters of either case, marks that combine with the letter before them, other scripts.
TEST(QuickOpenEntries, AddingFoldedEqualsAddingTheFold) {
  // One "é" is written as a letter plus a combining mark and the other as a single character. The
  // last sharp s is followed by a split literal because "e" is a hex digit and would otherwise be
  // read as part of the escape.
  const char* texts[] = {"", "Work", "work/Projects 2", "Cafe\xCC\x81 notes", "Caf\xC3\xA9",
                         "\xC3\x9F-Stra\xC3\x9F" "e", "\xE6\x97\xA5\xE8\xA8\x98", "A/B/C"};
  QuickOpen::Entries folding, folded;
  for (const char* text : texts) {
    QuickOpenResult result;
    result.title = text;
    folding.addFolding(result, text);
    folded.add(result, {searchFold(text)});
  }
  EXPECT_EQ(folding, folded);
}

TEST(QuickOpenQueryParse, PrefixesChooseTheList) {
  using K = QuickOpenQuery::Kind;
  const struct {
    const char* text;
    QuickOpenQuery expected;
  } cases[] = {
      {"", {K::notes, ""}},
      {" \n\t ", {K::notes, ""}},
      {"  Hello World  ", {K::notes, "Hello World"}},
      {"#proj", {K::tags, "proj"}},
      {"# proj ", {K::tags, "proj"}},
      {"@today", {K::locations, "today"}},
      {"+meet", {K::templates, "meet"}},
      {"/t meeting", {K::templates, "meeting"}},
      {"/TEMPLATE meeting", {K::templates, "meeting"}},
      {"/", {K::templates, ""}},
      {"/templates x", {K::notes, "/templates x"}},
      {"/x y", {K::notes, "/x y"}},
  };
  // Blanks around the text and after a prefix are dropped. The slash commands are whole words in
  // either case, so "/templates x" is no command and searches notes with its slash kept.
  for (const auto& c : cases) {
    EXPECT_EQ(QuickOpenQuery::parse(c.text), c.expected) << "'" << c.text << "'";
  }
}

// The expected texts are compared byte for byte, so replacing or repairing an ill-formed sequence
// would fail here, even where only the blanks around it are trimmed.
TEST(QuickOpenQueryParse, AnyBytesGiveAQuery) {
  using K = QuickOpenQuery::Kind;
  const struct {
    std::string text;
    QuickOpenQuery expected;
  } cases[] = {
      // Ill-formed first bytes are no prefix: the whole text ranks notes, bytes unchanged.
      {"\x8B", {K::notes, "\x8B"}},
      {"\x80", {K::notes, "\x80"}},
      {"\xFF", {K::notes, "\xFF"}},
      {"\xC1\x85", {K::notes, "\xC1\x85"}},
      {" \xE2\x80 ", {K::notes, "\xE2\x80"}},
      // After a prefix, ill-formed bytes are just text.
      {"#\xFF", {K::tags, "\xFF"}},
      {"@ \xC1", {K::locations, "\xC1"}},
      {"/t \x80", {K::templates, "\x80"}},
      // A prefix followed by a combining mark is one character, not a prefix.
      {"#\xCC\x81x", {K::notes, "#\xCC\x81x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuickOpenQuery::parse(c.text), c.expected) << "'" << c.text << "'";
  }
}

// A small index made by hand: notes as parallel arrays, a few tags.
class RankingTest : public ::testing::Test {
 protected:
  QuickOpen index;

  // A note is its position in the parallel arrays, so each of them and the corpus must grow by
  // exactly one per call, and the position is taken before the first push. The recency lists keep
  // the order of the calls and are not sorted by day, so tests that list recent notes add the
  // newest first.
  void addNote(const std::string& id, const std::string& title, double day, bool archived,
               std::int64_t base) {
    const std::size_t i = index.noteIds.size();
    index.noteIds.push_back(id);
    index.noteTitles.push_back(title);
    index.noteModified.push_back(day);
    index.noteArchived.push_back(archived);
    index.noteBaseScores.push_back(base);
    index.noteCorpus.append(detail::searchLowercased(title));
    (archived ? index.archivedByRecency : index.inNotesByRecency).push_back(i);
  }
  static std::vector<std::string> titles(const std::vector<QuickOpenResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.title);
    return out;
  }
};

TEST_F(RankingTest, EmptyQueryListsRecentNotesThenArchived) {
  addNote("a", "Newest", 100, false, 12);
  addNote("b", "Old archive", 99, true, -8);
  addNote("c", "Older", 98, false, 3);
  addNote("d", "Oldest archive", 10, true, -20);
  // "Old archive" is from day 99 and "Older" from day 98, yet the archived note comes later, since
  // recency counts only within each group.
  auto results = index.search("   ", 10, "en_US");
  EXPECT_EQ(titles(results),
            (std::vector<std::string>{"Newest", "Older", "Old archive", "Oldest archive"}));
  EXPECT_EQ(results[2].detail, "Archive");
  // With nothing to match, the score is the note's base score alone.
  EXPECT_EQ(results[2].score, -8);
  EXPECT_EQ(titles(index.search("", 2, "en_US")), (std::vector<std::string>{"Newest", "Older"}));
  EXPECT_TRUE(index.search("x", 0, "en_US").empty());
}

TEST_F(RankingTest, WhitespaceInsideTheQueryIsIgnored) {
  addNote("a", "Hello World", 100, false, 0);
  addNote("b", "hello-world", 100, false, 0);
  addNote("c", "Help", 100, false, 0);
  // The query acts as "helloworld". If its inner space had to match, "hello-world" would drop out;
  // "Help" fails for want of an "o".
  auto results = index.search("  Hello World ", 10, "en_US");
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(index.search("hzq", 10, "en_US").size(), 0u);
}

TEST_F(RankingTest, TiesGoToRecencyThenTitleDescending) {
  addNote("a", "alpha one", 50, false, 0);
  addNote("b", "alpha two", 50, false, 0);
  addNote("c", "alpha zero", 51, false, 0);
  addNote("d", "alpha", 40, false, 0);
  auto results = index.searchNotes("alpha", 10);
  // Every title scores the same for its leading "alpha": the newest day first, then titles
  // in descending order.
  EXPECT_EQ(results[0].score, results[3].score);
  EXPECT_EQ(titles(results),
            (std::vector<std::string>{"alpha zero", "alpha two", "alpha one", "alpha"}));
}

TEST_F(RankingTest, BoundedSelectionEqualsFullSort) {
  // Enough hits to take the bounded path, with many ties among them.
  for (int i = 0; i < 60; ++i)
    addNote("n" + std::to_string(i), "note " + std::to_string(i % 7), 100 + (i % 3), false, i % 4);
  // Titles repeat every 7 notes, days every 3 and base scores every 4, so all three coincide only
  // after 84. No two of the 60 notes are alike in all of them, which leaves one correct order for
  // both calls to agree on.
  auto bounded = index.searchNotes("note", 5);
  auto all = index.searchNotes("note", 60);
  ASSERT_EQ(bounded.size(), 5u);
  EXPECT_EQ(bounded, std::vector<QuickOpenResult>(all.begin(), all.begin() + 5));
}

TEST_F(RankingTest, AnyLimitRanksWithoutFailing) {
  for (int i = 0; i < 12; ++i)
    addNote("n" + std::to_string(i), "note " + std::to_string(i), i, false, 0);
  index.tags.add(QuickOpenResult{QuickOpenTarget::scopeOf(SidebarScope::tag("note")),
                                 QuickOpenResult::Kind::tag,
                                 "note",
                                 {},
                                 {},
                                 0},
                 {"note"});
  // Adding to this limit would overflow and reserving room for it would throw, so a search has to
  // bound it by the number of hits first.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  for (const char* text : {"note", "", "#no", "\xFF", "#\xFF"}) {
    std::vector<QuickOpenResult> results;
    ASSERT_NO_THROW(results = index.search(text, huge, "en_US")) << text;
    // Twelve notes and one tag are all the index holds, so 13 bounds every query.
    EXPECT_LE(results.size(), 13u) << text;
  }
  EXPECT_EQ(index.searchNotes("note", huge).size(), 12u);
  EXPECT_EQ(index.searchNotes("note", huge), index.searchNotes("note", 12));
}

TEST_F(RankingTest, TagPrefixListsTagsThenNotesHoldingTheHash) {
  for (const char* path : {"project", "personal", "work/proj"})
    index.tags.add(QuickOpenResult{QuickOpenTarget::scopeOf(SidebarScope::tag(path)),
                                   QuickOpenResult::Kind::tag,
                                   path,
                                   {},
                                   {},
                                   0},
                   {path});
  addNote("a", "Issue #proj", 100, false, 0);
  addNote("b", "project", 100, false, 0);
  // Notes are matched with the hash included, so "Issue #proj" follows the tags while the note
  // titled "project" stays out. With nothing after the hash, the tags score 0 and keep the order
  // they were added in.
  auto all = index.search("#", 50, "en_US");
  EXPECT_EQ(titles(all),
            (std::vector<std::string>{"project", "personal", "work/proj", "Issue #proj"}));
  EXPECT_EQ(all[0].score, 0);
  auto proj = index.search("#proj", 50, "en_US");
  EXPECT_EQ(titles(proj), (std::vector<std::string>{"project", "work/proj", "Issue #proj"}));
  // Tags fill the limit first, so the matching note no longer fits.
  EXPECT_EQ(titles(index.search("#", 2, "en_US")),
            (std::vector<std::string>{"project", "personal"}));
}

}  // namespace
}  // namespace kivo::test
