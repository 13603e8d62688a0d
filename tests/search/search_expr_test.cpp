#include "search/search_expr.h"

#include <gtest/gtest.h>

#include "search/search_parser.h"

namespace kivo {
namespace {

using nlohmann::ordered_json;

SearchExpr read(std::string_view text) {
  return searchExprFromJson(ordered_json::parse(text), "en_US");
}

TEST(SearchExprJson, RoundTripsParsedQueries) {
  for (const char* query : {"a b or c", "#my project# -#x !#work #*/m \"two words\"",
                            "@date(<2024-05) @last3days", "-or", "", "@cdate(0999) @wikilinks"}) {
    SearchExpr expr = SearchParser::parse(query, "en_US");
    EXPECT_EQ(searchExprFromJson(searchExprToJson(expr), "de_DE"), expr) << query;
  }
}

TEST(SearchExprJson, FirstCaseKeyDecides) {
  EXPECT_EQ(read(R"({"phrase":"p","term":"t"})"), SearchExpr::term("t"));
  EXPECT_EQ(read(R"({"not":{"term":"x"},"phrase":"p"})"), SearchExpr::phrase("p"));
  EXPECT_EQ(read(R"({"and":[]})"), SearchExpr::and_());
  EXPECT_EQ(read(R"({"or":[]})"), SearchExpr::or_());
  EXPECT_EQ(read(R"({"special":"@TODAY"})"),
            SearchExpr::keyword(SpecialSearch::plain(SpecialSearch::Kind::today)));
  EXPECT_EQ(read(R"({"tag":"work","mode":"exact","extra":1})"),
            SearchExpr::tag("work", TagMode::exact));
}

TEST(SearchExprJson, RefusesMalformedObjects) {
  struct Case {
    const char* json;
    SearchExprDecodeError::Kind kind;
    std::string description;
    std::vector<std::string> path;
  };
  using DK = SearchExprDecodeError::Kind;
  const Case cases[] = {
      {R"({"special":"today"})", DK::dataCorrupted, "unknown special today", {"special"}},
      {R"({"special":"@last2000000days"})",
       DK::dataCorrupted,
       "unknown special @last2000000days",
       {"special"}},
      {R"({"and":[{"term":"a"},{"nothing":1}]})",
       DK::dataCorrupted,
       "unknown expression",
       {"and", "1"}},
      {R"({"not":{"tag":"t"}})", DK::keyNotFound, "", {"not", "mode"}},
      {R"({"tag":"t","mode":"loose"})", DK::dataCorrupted, "", {"mode"}},
      {R"({"term":5})", DK::typeMismatch, "", {"term"}},
      {R"({"or":{"term":"a"}})", DK::typeMismatch, "", {"or"}},
      {R"([])", DK::typeMismatch, "", {}},
  };
  for (const Case& c : cases) {
    try {
      read(c.json);
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const SearchExprDecodeError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.json;
      EXPECT_EQ(e.codingPath(), c.path) << c.json;
      if (!c.description.empty()) {
        EXPECT_EQ(e.description(), c.description) << c.json;
      }
    }
  }
}

TEST(SearchExprJson, WritesOneKeyPerNodeInOrder) {
  SearchExpr e = SearchExpr::or_({SearchExpr::and_({SearchExpr::tag("a b", TagMode::subtagsOnly),
                                                    SearchExpr::not_(SearchExpr::phrase("p"))}),
                                  SearchExpr::keyword(SpecialSearch::lastDays(7))});
  EXPECT_EQ(searchExprToJson(e).dump(),
            R"({"or":[{"and":[{"tag":"a b","mode":"subtagsOnly"},{"not":{"phrase":"p"}}]},)"
            R"({"special":"@last7days"}]})");
}

}  // namespace
}  // namespace kivo
