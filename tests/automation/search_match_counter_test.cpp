#include "automation/search_match_counter.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using Needle = SearchMatchCounter::Needle;

std::size_t countOf(const SearchExpr& query, std::string_view text) {
  std::vector<Needle> needles;
  SearchMatchCounter::collectNeedles(query, needles);
  return SearchMatchCounter::count(needles, text);
}

TEST(SearchMatchCounter, CollectsNeedlesOnceAndNeverFromNegations) {
  std::vector<Needle> needles;
  SearchMatchCounter::collectNeedles(
      SearchExpr::and_({SearchExpr::not_(SearchExpr::term("old")), SearchExpr::term("report"),
                        SearchExpr::term("report"), SearchExpr::phrase("report"),
                        SearchExpr::keyword(SpecialSearch::plain(SpecialSearch::Kind::todo)),
                        SearchExpr::or_({SearchExpr::tag("work", TagMode::exact),
                                         SearchExpr::tag("work", TagMode::withDescendants),
                                         SearchExpr::tag("x", TagMode::subtagsOnly)})}),
      needles);
  const std::vector<Needle> expected = {
      {"report", false, std::nullopt}, {"report", true, std::nullopt},
      {"work", false, TagMode::exact}, {"work", false, TagMode::withDescendants},
      {"/x", false, std::nullopt},
  };
  EXPECT_EQ(needles, expected);
  EXPECT_EQ(countOf(SearchExpr::not_(SearchExpr::term("a")), "a a a"), 0u);
}

TEST(SearchMatchCounter, CountsDistinctPlaces) {
  struct Case {
    const char* name;
    SearchExpr query;
    std::string text;
    std::size_t count;
  };
  const auto terms = [](std::vector<std::string> words) {
    std::vector<SearchExpr> parts;
    for (auto& w : words) parts.push_back(SearchExpr::term(std::move(w)));
    return SearchExpr::and_(std::move(parts));
  };
  const Case cases[] = {
      {"term inside words", SearchExpr::term("cat"), "Concatenate the cat", 2},
      {"one-word phrase is whole words", SearchExpr::phrase("cat"), "Concatenate the cat", 1},
      {"phrase with a blank matches anywhere", SearchExpr::phrase("at t"), "cat toy", 1},
      {"case folds", SearchExpr::term("APPLE"), "apple Apple", 2},
      {"diacritics count", SearchExpr::term("resume"), "r\xC3\xA9sum\xC3\xA9", 0},
      {"composed first", SearchExpr::term("\xC3\xA9"), "e\xCC\x81", 1},
      {"sharp s expands", SearchExpr::term("strasse"),
       "Stra\xC3\x9F"
       "e",
       1},
      {"sharp s in the needle",
       SearchExpr::term("stra\xC3\x9F"
                        "e"),
       "STRASSE", 1},
      {"no partial sharp s", SearchExpr::term("strae"),
       "Stra\xC3\x9F"
       "e",
       0},
      {"one needle never overlaps itself", SearchExpr::term("aa"), "aaaa", 2},
      {"overlapping needles are one place", terms({"xy", "yz"}), "xyz", 1},
      {"touching hits are two", terms({"xy", "zw"}), "xyzw", 2},
      {"term and phrase of one text",
       SearchExpr::and_({SearchExpr::term("cat"), SearchExpr::phrase("cat")}), "cat", 1},
      {"tag with descendants", SearchExpr::tag("work", TagMode::withDescendants),
       "#work #work/project #Work #workshop", 3},
      {"exact tag", SearchExpr::tag("work", TagMode::exact), "#work #work/project #Work", 2},
      {"subtags anywhere", SearchExpr::tag("x", TagMode::subtagsOnly), "#a/x and b/x", 2},
      {"empty text", SearchExpr::term("a"), "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(countOf(c.query, c.text), c.count) << c.name;
}

}  // namespace
}  // namespace kivo
