#include "search/search_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

namespace kivo {
namespace {

std::string parsed(std::string_view query, std::string_view locale = "en_US") {
  return searchExprToJson(SearchParser::parse(query, locale)).dump();
}

struct ParseCase {
  std::string query;
  std::string json;
};

// The runner names each case by its printed value: print the query itself, with every byte
// outside letters, digits and spaces escaped, so names stay stable and safe for the test runner.
void PrintTo(const ParseCase& c, std::ostream* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *out << "query ";
  for (const unsigned char ch : c.query) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ') {
      *out << static_cast<char>(ch);
    } else {
      *out << 'x' << kHex[ch >> 4] << kHex[ch & 0xF];
    }
  }
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ParsesToExpectedTree) {
  EXPECT_EQ(parsed(GetParam().query), GetParam().json) << "query: " << GetParam().query;
}

const ParseCase kStructure[] = {
    {"", R"({"and":[]})"},
    {" \t\n ", R"({"and":[]})"},
    {"a b or c", R"({"or":[{"and":[{"term":"a"},{"term":"b"}]},{"term":"c"}]})"},
    {"apple OR banana", R"({"or":[{"term":"apple"},{"term":"banana"}]})"},
    {"or a", R"({"term":"a"})"},
    {"a or", R"({"term":"a"})"},
    {"a Or b", R"({"or":[{"term":"a"},{"term":"b"}]})"},
    {"a and not b", R"({"and":[{"term":"a"},{"term":"and"},{"term":"not"},{"term":"b"}]})"},
    {std::string("a\0b", 3), R"({"and":[{"term":"a"},{"term":"b"}]})"},
    // Phrases and stray quotes.
    {R"(-"foo bar" x)", R"({"and":[{"not":{"phrase":"foo bar"}},{"term":"x"}]})"},
    {R"(a "or" b)", R"({"and":[{"term":"a"},{"phrase":"or"},{"term":"b"}]})"},
    {R"("")", R"({"term":"\"\""})"},
    {R"(say "hello)", R"({"and":[{"term":"say"},{"term":"\"hello"}]})"},
    {R"("abc"def)", R"({"and":[{"phrase":"abc"},{"term":"def"}]})"},
    // Tags.
    {"#work/meeting", R"({"tag":"work/meeting","mode":"withDescendants"})"},
    {"!#work", R"({"tag":"work","mode":"exact"})"},
    {"#*/meeting", R"({"tag":"meeting","mode":"subtagsOnly"})"},
    {"!#*/x", R"({"term":"!#*/x"})"},
    {"#my project# notes",
     R"({"and":[{"tag":"my project","mode":"withDescendants"},{"term":"notes"}]})"},
    {"#my   project# x", R"({"and":[{"tag":"my project","mode":"withDescendants"},{"term":"x"}]})"},
    {"#a b #c",
     R"({"and":[{"tag":"a","mode":"withDescendants"},{"term":"b"},{"tag":"c","mode":"withDescendants"}]})"},
    {"-#a b# !#c d# e",
     R"({"and":[{"not":{"tag":"a b","mode":"withDescendants"}},{"tag":"c d","mode":"exact"},{"term":"e"}]})"},
    {"#a x#y z# w", R"({"and":[{"tag":"a x#y z","mode":"withDescendants"},{"term":"w"}]})"},
    {"#123 #12:30 #2024/05 #-",
     R"({"and":[{"term":"#123"},{"term":"#12:30"},{"term":"#2024/05"},{"term":"#-"}]})"},
    {"#123# #a1",
     R"({"and":[{"tag":"123","mode":"withDescendants"},{"tag":"a1","mode":"withDescendants"}]})"},
    {"# ## #*/", R"({"and":[{"term":"#"},{"term":"##"},{"term":"#*/"}]})"},
    {"#Café", R"({"tag":"Café","mode":"withDescendants"})"},
    // Negation.
    {"-#later", R"j({"not":{"tag":"later","mode":"withDescendants"}})j"},
    {"-!#later -#*/later x", R"j({"term":"x"})j"},
    {"a -or", R"j({"and":[{"term":"a"},{"not":{"and":[]}}]})j"},
    {"- x", R"j({"and":[{"term":"-"},{"term":"x"}]})j"},
    {"-@today", R"j({"not":{"special":"@today"}})j"},
};
INSTANTIATE_TEST_SUITE_P(Structure, ParseTable, ::testing::ValuesIn(kStructure));

const ParseCase kKeywords[] = {
    {"@today", R"j({"special":"@today"})j"},
    {"@TODAY", R"j({"special":"@today"})j"},
    {"@今天", R"j({"special":"@today"})j"},
    {"@ctoday", R"j({"special":"@ctoday"})j"},
    {"@今日作成されました", R"j({"special":"@ctoday"})j"},
    {"@Залокировано", R"j({"special":"@locked"})j"},
    {"@залокировано", R"j({"special":"@locked"})j"},
    {"@위키링크", R"j({"special":"@wikilinks"})j"},
    {"@읽는시간", R"j({"term":"@읽는시간"})j"},
    {"@nonsense", R"j({"term":"@nonsense"})j"},
    {"@last7days", R"j({"special":"@last7days"})j"},
    {"@前七天", R"j({"special":"@last7days"})j"},
    {"@過去七日間", R"j({"special":"@last7days"})j"},
    {"@前二十三天", R"j({"special":"@last23days"})j"},
    {"@前一百零五天", R"j({"special":"@last105days"})j"},
    {"@前五五天", R"j({"special":"@last5days"})j"},
    {"@已创建七天", R"j({"term":"@已创建七天"})j"},
    {"@已创建7天", R"j({"special":"@created7days"})j"},
    {"@last1000000days", R"j({"special":"@last1000000days"})j"},
    {"@last1000001days", R"j({"term":"@last1000001days"})j"},
    {"@last99999999999999999999days", R"j({"term":"@last99999999999999999999days"})j"},
    {"@last0days", R"j({"special":"@last0days"})j"},
    {"@lastdays", R"j({"term":"@lastdays"})j"},
    // Dates.
    {"@date(2024)", R"j({"special":"@date(2024)"})j"},
    {"@date(<2024-05)", R"j({"special":"@date(<2024-05)"})j"},
    {"@date(>2024/05/01)", R"j({"special":"@date(>2024-05-01)"})j"},
    {"@date(20240501)", R"j({"special":"@date(2024-05-01)"})j"},
    {"@date(05/2024)", R"j({"special":"@date(2024-05)"})j"},
    {"@date(2024-2-9)", R"j({"special":"@date(2024-02-09)"})j"},
    {"@date(0999)", R"j({"special":"@date(0999)"})j"},
    {"@date(2023-02-29)", R"j({"term":"@date(2023-02-29)"})j"},
    {"@date(2024-04-31)", R"j({"term":"@date(2024-04-31)"})j"},
    {"@date(202405011)", R"j({"term":"@date(202405011)"})j"},
    {"@date(2024-13)", R"j({"term":"@date(2024-13)"})j"},
    {"@date(0000)", R"j({"term":"@date(0000)"})j"},
    {"@date(2024-05/01)", R"j({"term":"@date(2024-05/01)"})j"},
    {"@date()", R"j({"term":"@date()"})j"},
    {"@DATE(2024-05-01T10:30)", R"j({"special":"@date(2024-05-01)"})j"},
    {"@cdate(>2024)", R"j({"special":"@cdate(>2024)"})j"},
    {"@日期（2024）", R"j({"special":"@date(2024)"})j"},
    {"@сдата(2024-05)", R"j({"special":"@cdate(2024-05)"})j"},
};
INSTANTIATE_TEST_SUITE_P(Keywords, ParseTable, ::testing::ValuesIn(kKeywords));

TEST(SearchParser, LocaleDecidesShortDates) {
  EXPECT_EQ(parsed("@date(5/14/2024)", "en_US"), R"j({"special":"@date(2024-05-14)"})j");
  EXPECT_EQ(parsed("@date(5/14/2024)", "de_DE"), R"j({"term":"@date(5/14/2024)"})j");
  EXPECT_EQ(parsed("@date(14.5.2024)", "de_DE"), R"j({"special":"@date(2024-05-14)"})j");
  EXPECT_EQ(parsed("@date(<14.5.2024)", "de_DE"), R"j({"special":"@date(<2024-05-14)"})j");
  // Impossible days and years outside 1000...9999 are not dates in any locale.
  EXPECT_EQ(parsed("@date(2/30/2024)", "en_US"), R"j({"term":"@date(2/30/2024)"})j");
  EXPECT_EQ(parsed("@date(5/14/999)", "en_US"), R"j({"term":"@date(5/14/999)"})j");
  EXPECT_EQ(parsed("@date(5/14/2024x)", "en_US"), R"j({"term":"@date(5/14/2024x)"})j");
  EXPECT_EQ(parsed("@date(5/14/2024)", "no_SUCH_locale"), parsed("@date(5/14/2024)", "en_US"));
}

TEST(SearchParser, KeepsTheFirst256Items) {
  std::string query;
  for (int i = 0; i < 300; ++i) query += "w" + std::to_string(i) + " ";
  SearchExpr e = SearchParser::parse(query, "en_US");
  ASSERT_EQ(e.kind, SearchExpr::Kind::and_);
  ASSERT_EQ(e.children.size(), 256u);
  EXPECT_EQ(e.children.back(), SearchExpr::term("w255"));

  // An OR word after the limit starts no group.
  SearchExpr capped = SearchParser::parse(query + " or extra", "en_US");
  EXPECT_EQ(capped, e);
  // Dropped negated tags do not count toward the limit; OR words never do.
  std::string mixed = "-!#t or ";
  for (int i = 0; i < 256; ++i) mixed += "x ";
  EXPECT_EQ(SearchParser::parse(mixed, "en_US").children.size(), 256u);
}

TEST(SearchParser, CanonicalKeywordsReadBackAsTheSameValue) {
  using K = SpecialSearch::Kind;
  std::vector<SpecialSearch> values = {
      SpecialSearch::lastDays(0),
      SpecialSearch::lastDays(1'000'000),
      SpecialSearch::createdDays(7),
      SpecialSearch::modified({DateComparison::on, 2024, 5, 5}),
      SpecialSearch::modified({DateComparison::before, 999, std::nullopt, std::nullopt}),
      SpecialSearch::created({DateComparison::after, 9999, 12, std::nullopt}),
  };
  for (int k = static_cast<int>(K::tagged); k <= static_cast<int>(K::backlinks); ++k)
    values.push_back(SpecialSearch::plain(static_cast<K>(k)));
  for (const char* locale : {"en_US", "de_DE", "ja_JP"}) {
    for (const SpecialSearch& value : values) {
      auto back = SearchParser::parseKeyword(value.keyword(), locale);
      ASSERT_TRUE(back.has_value()) << value.keyword();
      EXPECT_EQ(*back, SearchExpr::keyword(value)) << value.keyword() << " under " << locale;
    }
  }
  EXPECT_EQ(
      SpecialSearch::modified({DateComparison::before, 999, std::nullopt, std::nullopt}).keyword(),
      "@date(<0999)");
}

TEST(SearchParser, AliasDictionaryHoldsEveryAliasOnce) {
  const auto& aliases = SearchParser::aliasDictionary();
  EXPECT_EQ(aliases.size(), 98u);
  EXPECT_EQ(aliases.at("wiki連結"), SpecialSearch::plain(SpecialSearch::Kind::wikiLinks));
  EXPECT_EQ(aliases.count("읽는시간"), 0u);
}

}  // namespace
}  // namespace kivo
