#include "search/search_offsets.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using Range = SearchOffsets::Range;

TEST(SearchOffsets, RangesCoverWholeCharactersInUtf16) {
  struct Case {
    std::vector<std::string> terms;
    std::string text;
    std::vector<Range> ranges;
  };
  const Case cases[] = {
      {{"aa"}, "aaa", {{0, 3}}},                  // overlapping matches merge
      {{"ab", "cd"}, "abcd", {{0, 2}, {2, 4}}},   // touching ranges stay apart
      {{"e"}, "café", {{3, 4}}},                  // diacritics ignored
      {{"e"}, "cafe\xCC\x81", {{3, 5}}},          // e + combining accent is one character
      {{"CAF"}, "xcafé", {{1, 4}}},               // case ignored
      {{"ÉTÉ"}, "été", {{0, 3}}},                 // the term is folded too
      {{"ab"}, "\xF0\x9F\x98\x80 ab", {{3, 5}}},  // an emoji counts two units
      {{"  ab\t"}, "xab", {{1, 3}}},              // white space around a term is dropped
      {{"s"}, "aß", {{1, 2}}},                    // ß folds to two scalars, one range
      {{" ", ""}, "anything", {}},
      {{}, "anything", {}},
      {{"zz"}, "abc", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchOffsets::ranges(c.terms, c.text), c.ranges) << c.text;
  }
}

TEST(SearchOffsets, PreferredRangeStartsAWord) {
  EXPECT_EQ(SearchOffsets::preferredRange({"art"}, "cart art"), (Range{5, 8}));
  EXPECT_EQ(SearchOffsets::preferredRange({"art"}, "cart-art"), (Range{5, 8}));
  EXPECT_EQ(SearchOffsets::preferredRange({"art"}, "art cart"), (Range{0, 3}));
  EXPECT_EQ(SearchOffsets::preferredRange({"art"}, "cart smart"), (Range{1, 4}));
  EXPECT_EQ(SearchOffsets::preferredRange({"art"}, "nothing"), std::nullopt);
}

}  // namespace
}  // namespace kivo
