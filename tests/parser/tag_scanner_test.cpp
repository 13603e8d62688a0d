#include "parser/tag_scanner.h"

#include <gtest/gtest.h>

#include "parser/inline_scanner.h"

namespace kivo {
namespace {

std::vector<std::string> names(const std::string& text, bool tableRow = false) {
  const std::u32string line = decodeScalars(text);
  const InlineScan scan = InlineScanner::scan(line, false, false);
  std::vector<std::string> result;
  for (const auto& match : TagScanner::scan(line, scan.mask, tableRow))
    result.push_back(match.name);
  return result;
}

using Names = std::vector<std::string>;

TEST(TagScanner, FindsTags) {
  const std::pair<const char*, Names> cases[] = {
      {"#tag", {"tag"}},
      {"a #tag", {"tag"}},
      {"(#tag)", {"tag"}},
      {"|#tag", {"tag"}},
      {"C# and F#", {}},
      {"# heading", {}},
      {"##x", {}},
      {"Plan #work/Projects. #2024 #10:30 #3d", {"work/Projects", "3d"}},
      {"#tag, #b! #c) #d:", {"tag", "b", "c", "d"}},
      {"#a+ #snake_case #kebab-case", {"a", "snake_case", "kebab-case"}},
      {"#1.2.3 #--- #2024-01-02 #50%", {"2024-01-02", "50%"}},
      {"#two words# end", {"two words"}},
      {"#two   words#", {"two words"}},
      {"#two words #", {"two"}},
      {"#one #two", {"one", "two"}},
      {"#one two #three", {"one", "three"}},
      {"`#code` $#m$ <!-- #c --> https://x.y/#frag", {}},
      {"[see #linktext](x) ![an #img](y.png)", {"linktext"}},
      {"#a|b", {"a|b"}},
      {"#a|", {"a"}},
      {"#\xEF\xB8\x8F\xE2\x83\xA3", {}},
      {"#caf\xC3\xA9 #\xE6\x97\xA5\xE6\x9C\xAC", {"café", "日本"}},
      {"#emoji😀 #x\xE2\x80\x94y", {"emoji😀", "x"}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(names(line), expected);
  }
}

TEST(TagScanner, TableRowsEndTagsAtBars) {
  EXPECT_EQ(names("| #a|b |", true), Names{"a"});
  EXPECT_EQ(names("| #a b# |", true), Names{"a b"});
  EXPECT_EQ(names("| #a b|c# |", true), Names{"a"});
}

TEST(TagScanner, RangesCoverTheWholeTag) {
  const std::u32string line = decodeScalars("x #multi word# #s.");
  const InlineScan scan = InlineScanner::scan(line, false, false);
  const auto matches = TagScanner::scan(line, scan.mask, false);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].range, (ScalarRange{2, 14}));
  EXPECT_EQ(matches[1].range, (ScalarRange{15, 17}));
}

TEST(TagScanner, NormalizesPaths) {
  auto path = [](const std::string& text) {
    const std::u32string s = decodeScalars(text);
    return TagScanner::normalizedPath(s, 0, s.size());
  };
  EXPECT_EQ(path("/"), "");
  EXPECT_EQ(path("//a//b/"), "a/b");
  EXPECT_EQ(path("a  b / c"), "a b/c");
  EXPECT_EQ(path("Work"), "Work");

  EXPECT_EQ(TagScanner::ancestorPaths("a/b/c"), (Names{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(TagScanner::ancestorPaths("solo"), Names{"solo"});
  EXPECT_TRUE(TagScanner::ancestorPaths("").empty());
}

TEST(TagScanner, TagNamesOfAText) {
  EXPECT_EQ(TagScanner::tagNames("#a\n#b `#c` #a"), (Names{"a", "b", "a"}));
}

TEST(TagScanner, TagNameScalarTests) {
  struct Case {
    const char* text;
    bool nonNumeric;
    bool nonSeparator;
  };
  for (const Case& c :
       {Case{"12:30", false, true}, Case{"2024/05", false, true}, Case{"1.5", false, true},
        Case{"-./", true, false}, Case{"a1", true, true}, Case{"", false, false}}) {
    EXPECT_EQ(hasNonNumericScalar(c.text), c.nonNumeric) << c.text;
    EXPECT_EQ(hasNonSeparatorScalar(c.text), c.nonSeparator) << c.text;
  }
}

}  // namespace
}  // namespace kivo
