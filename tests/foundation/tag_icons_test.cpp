/*
 * Checks how tag paths get a suggested symbol, how the symbol list is searched, and what remains
 * when a catalogue file cannot be read. Most tests share one small catalogue built in memory,
 * whose groups overlap on purpose; the loading test writes its own files and captures the log.
 * Suggestions need a whole keyword of the path's last part, while search accepts a piece of a name
 * or keyword.
 */
#include "foundation/tag_icons.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/log.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

using Strings = std::vector<std::string>;
using Group = TagIconCatalogue::Group;

Strings builtIns() {
  return Strings(TagIcons::kBuiltInSymbols.begin(), TagIcons::kBuiltInSymbols.end());
}

// Overlaps are settled by order: "travel" suggests airplane because that group claims it first,
// yet a search for it also finds briefcase.fill. The repeated airplane adds its keyword "flights"
// without adding a second symbol.
const TagIconCatalogue& sample() {
  static const TagIconCatalogue catalogue({
      {"airplane", {"Travel", "trips"}},
      {"briefcase.fill", {"work", "travel"}},  // "travel" is already claimed
      {"cup.and.saucer.fill", {"Café"}},
      {"star.fill", {"favorites"}},  // a built-in symbol keeps the catalogue's place
      {"slash.circle", {"a/b"}},
      {"airplane", {"flights"}},  // listed twice
  });
  return catalogue;
}

TEST(TagIcons, SuggestionsComeFromTheLeafByExactKey) {
  const struct {
    const char* path;
    const char* symbol;
  } cases[] = {
      {"travel", "airplane"},
      {"work/travel", "airplane"},
      {"travel/", "airplane"},
      {"travel/work", "briefcase.fill"},
      {"  TRAVEL\t", "airplane"},
      {"\u00a0cafe", "cup.and.saucer.fill"},
      {"CAFÉ", "cup.and.saucer.fill"},
      {"travels", "number"},
      {"trav", "number"},
      {"", "number"},
      {"///", "number"},
      // A slash carrying a combining mark does not split the path.
      {"a/\u0301b", "slash.circle"},
  };
  // Case, accents and surrounding blanks, the no-break space included, do not matter, and an empty
  // part after a trailing slash is passed over. A path without a match, such as "trav", gives
  // "number".
  for (const auto& c : cases) EXPECT_EQ(sample().suggestedSymbol(c.path), c.symbol) << c.path;

  EXPECT_EQ(sample().icon("travel", std::string("gear")), "gear");
  // An empty stored icon counts as none chosen, so the suggestion applies just as it does for
  // nullopt.
  EXPECT_EQ(sample().icon("travel", std::string()), "airplane");
  EXPECT_EQ(sample().icon("travel", std::nullopt), "airplane");
}

TEST(TagIcons, SearchMatchesSymbolNamesAndKeywords) {
  const Strings& all = sample().allSymbols();
  // Five distinct catalogue symbols come first, then 65 built-ins less star.fill, which is in both
  // lists and keeps its earlier place.
  ASSERT_EQ(all.size(), 5u + 65u - 1u);
  EXPECT_EQ(
      (Strings(all.begin(), all.begin() + 5)),
      (Strings{"airplane", "briefcase.fill", "cup.and.saucer.fill", "star.fill", "slash.circle"}));
  EXPECT_EQ(std::count(all.begin(), all.end(), "star.fill"), 1);

  EXPECT_EQ(sample().search(""), all);
  EXPECT_EQ(sample().search(" \t"), all);
  EXPECT_EQ(sample().search("FLIGHT"), Strings{"airplane"});  // keyword of the second group
  EXPECT_EQ(sample().search("travel"), (Strings{"airplane", "briefcase.fill"}));
  EXPECT_EQ(sample().search("café"), Strings{"cup.and.saucer.fill"});
  EXPECT_EQ(sample().search("BOARD"), (Strings{"keyboard", "skateboard", "surfboard"}));
  EXPECT_EQ(sample().search("zzz"), Strings{});
}

TEST(TagIcons, UnreadableCatalogueLogsOnceAndKeepsTheBuiltIns) {
  test::TempDir dir;
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {
      {"missing.json", nullptr},
      {"broken.json", "[{\"symbol\": \"x\""},
      {"no-keywords.json", R"([{"symbol": "a", "keywords": ["a"]}, {"symbol": "b"}])"},
      {"not-text.json", R"([{"symbol": "a", "keywords": [1]}])"},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    if (c.content) std::ofstream(path) << c.content;
    // The capture starts just before load and ends with each pass, so the count of one belongs to
    // this file alone.
    ScopedLogCapture log;
    const TagIconCatalogue catalogue = TagIconCatalogue::load(path);
    EXPECT_EQ(log.count(LogLevel::error, "tagcons.json: "), 1u) << c.name;
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].category, "tags");
    // One bad entry discards the whole file: the valid group "a" in no-keywords.json is not kept.
    EXPECT_TRUE(catalogue.groups().empty()) << c.name;
    EXPECT_EQ(catalogue.search(""), builtIns()) << c.name;
    EXPECT_EQ(catalogue.suggestedSymbol("work"), "number") << c.name;
  }
}

TEST(TagIcons, ShippedCatalogueDecodes) {
  ScopedLogCapture log;
  EXPECT_FALSE(TagIcons::catalogue().groups().empty());
  EXPECT_EQ(log.entries().size(), 0u);
  EXPECT_EQ(TagIcons::suggestedSymbol(""), "number");
  EXPECT_EQ(TagIcons::defaultSymbol(), "number");
  EXPECT_EQ(TagIcons::normalizedKeyword(" Café\t"), "cafe");
  EXPECT_EQ(TagIcons::normalizedKeyword("a\n"), "a\n");  // line breaks stay
}

}  // namespace
}  // namespace kivo
