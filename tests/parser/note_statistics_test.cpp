#include "parser/note_statistics.h"

#include <gtest/gtest.h>

#include "parser/word_scalars.h"

namespace kivo::test {
namespace {

TEST(NoteStatisticsTest, CountWords) {
  struct Case {
    const char* text;
    std::int64_t words;
  };
  const Case cases[] = {
      {"don't", 1}, {"e-mail", 1},         {"3.14", 1},       {"a - b", 2},
      {"—", 0},     {"Hello世界", 3},      {"東京タワー", 5}, {"안녕 하세요", 2},
      {"", 0},      {"  a\tb\u3000c ", 3}, {"café naïve", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(NoteStatistics::countWords(c.text), c.words) << c.text;
}

TEST(NoteStatisticsTest, ComputeCountsVisibleTextOfNonEmptyLines) {
  EXPECT_EQ(NoteStatistics::compute("# Title\n\nSome *bold* text"), (NoteStatistics{4, 19, 2}));
  EXPECT_EQ(NoteStatistics::compute(""), NoteStatistics{});
  EXPECT_EQ(NoteStatistics::compute("Hello世界"), (NoteStatistics{3, 7, 1}));
  // Link destinations and repeated spaces are not counted.
  EXPECT_EQ(NoteStatistics::compute("see [it](https://example.org/x)   now"),
            (NoteStatistics{3, 10, 1}));
}

TEST(WordScalarsTest, Classes) {
  EXPECT_TRUE(isWordScalar(U'a'));
  EXPECT_TRUE(isWordScalar(U'7'));
  EXPECT_TRUE(isWordScalar(U'\u0301'));  // nonspacing mark
  EXPECT_FALSE(isWordScalar(U'-'));
  EXPECT_TRUE(isCJKScalar(U'東'));
  EXPECT_TRUE(isCJKScalar(U'タ'));
  EXPECT_TRUE(isCJKScalar(U'\U00020000'));
  EXPECT_FALSE(isCJKScalar(U'한'));
  EXPECT_FALSE(isCJKScalar(U'a'));
}

}  // namespace
}  // namespace kivo::test
