#include "automation/text/text_occurrences.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"

namespace kivo {
namespace {

using Ranges = std::vector<ByteRange>;

TEST(ContentHash, SevenDigitsOfTheSha256) {
  EXPECT_EQ(contentHash("abc"), "ba7816b");
  EXPECT_EQ(contentHash(""), "e3b0c44");
  EXPECT_EQ(contentHashOfSlice("xxabcxx", {2, 5}), "ba7816b");
  EXPECT_EQ(contentHashOfSlice("abc", {1, 99}), contentHash("bc"));
}

TEST(ContentHash, AClientHashNamesTheTextInEitherLength) {
  const std::string full = sha256Hex("abc");
  struct Case {
    std::string expected;
    bool names;
  };
  const Case cases[] = {
      {"ba7816b", true},  {"  BA7816B\n", true},
      {full, true},       {" " + std::string(64, 'X') + " ", false},
      {"ba7816", false},  {full.substr(0, 10), false},
      {"e3b0c44", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hashNamesText(c.expected, "abc"), c.names) << c.expected;
  std::string upper = full;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(hashNamesText(upper + "\r\n", "abc"));
}

TEST(Utf8Offsets, RoundToScalarBoundariesAndClamp) {
  const std::string e = "\xC3\xA9";  // é
  EXPECT_EQ(utf8IndexRoundingUp(1, e), 2u);
  EXPECT_EQ(utf8IndexRoundingDown(1, e), 0u);
  EXPECT_EQ(utf8IndexRoundingUp(-5, e), 0u);
  EXPECT_EQ(utf8IndexRoundingDown(-5, e), 0u);
  EXPECT_EQ(utf8IndexRoundingUp(99, e), 2u);
  EXPECT_EQ(utf8IndexRoundingDown(99, e), 2u);
  const std::string emoji = "a\xF0\x9F\x98\x80z";  // a😀z
  for (std::int64_t inside = 2; inside <= 4; ++inside) {
    EXPECT_EQ(utf8IndexRoundingUp(inside, emoji), 5u);
    EXPECT_EQ(utf8IndexRoundingDown(inside, emoji), 1u);
  }
}

// Each stray byte is one unit, as the search and every offset of the text read it: a range
// that begins or ends at one is on a boundary, and rounding never moves off it.
TEST(FindTextOccurrences, IllFormedBytesAreUnitsOfTheirOwn) {
  const std::string text = "\xC3\x8A\x8A\x8A\x8A\x8A\xC3\xA9";  // Ê, four strays, é
  for (std::int64_t stray = 2; stray <= 6; ++stray) {
    EXPECT_EQ(utf8IndexRoundingDown(stray, text), static_cast<std::size_t>(stray)) << stray;
    EXPECT_EQ(utf8IndexRoundingUp(stray, text), static_cast<std::size_t>(stray)) << stray;
  }
  EXPECT_EQ(utf8IndexRoundingDown(1, text), 0u);
  EXPECT_EQ(utf8IndexRoundingUp(7, text), 8u);
  // A lead byte cut short is one unit with the continuation bytes it did take.
  const std::string cut = "a\xE2\x82z\xF0\x9F\x98";
  EXPECT_EQ(utf8IndexRoundingDown(2, cut), 1u);
  EXPECT_EQ(utf8IndexRoundingUp(2, cut), 3u);
  EXPECT_EQ(utf8IndexRoundingDown(6, cut), 4u);
  EXPECT_EQ(utf8IndexRoundingUp(6, cut), 7u);

  for (const std::string needle : {"\x8A", "\xC3", "\xEF\xBF\xBD", "\xC3\xA9"}) {
    for (bool ignoreCase : {false, true}) {
      const Ranges found = findTextOccurrences(needle, text, std::nullopt, ignoreCase);
      for (const ByteRange& r : found) {
        ASSERT_LE(r.upper, text.size());
        EXPECT_EQ(utf8IndexRoundingDown(static_cast<std::int64_t>(r.lower), text), r.lower);
        EXPECT_EQ(utf8IndexRoundingDown(static_cast<std::int64_t>(r.upper), text), r.upper);
      }
      // The strays read as replacement characters, whichever form the needle has.
      if (needle != "\xC3\xA9") {
        EXPECT_EQ(found, (Ranges{{2, 3}, {3, 4}, {4, 5}, {5, 6}})) << needle;
      } else {
        EXPECT_EQ(found, (Ranges{{6, 8}}));
      }
    }
  }
}

TEST(FindTextOccurrences, Cases) {
  struct Case {
    const char* name;
    std::string needle;
    std::string text;
    bool ignoreCase;
    bool word;
    Ranges expected;
  };
  const Case cases[] = {
      {"inside a word", "cat", "concatenate", false, false, {{3, 6}}},
      {"whole word refuses inside", "cat", "concatenate", false, true, {}},
      {"whole word at start", "cat", "cat sat", false, true, {{0, 3}}},
      {"plain at start", "cat", "cat sat", false, false, {{0, 3}}},
      {"no overlap", "aa", "aaaa", false, false, {{0, 2}, {2, 4}}},
      {"case insensitive", "abc", "xABCx", true, false, {{1, 4}}},
      {"case counts by default", "abc", "xABCx", false, false, {}},
      {"accents count", "resume", "r\xC3\xA9sum\xC3\xA9", true, false, {}},
      {"canonical equivalence",
       "\xC3\xA9",
       "caf"
       "e\xCC\x81!",
       false,
       false,
       {{3, 6}}},
      {"empty needle", "", "abc", false, false, {}},
      {"line feed needle is literal", "a\nb", "A\nb a\nb", false, false, {{4, 7}}},
      {"line feed needle ignoring case", "a\nb", "A\nb a\nb", true, false, {{0, 3}, {4, 7}}},
      {"literal keeps code units apart", "e\xCC\x81\n", "\xC3\xA9\n", false, false, {}},
      {"word end before a line feed", "cat", "the cat\nx", false, true, {{4, 7}}},
      {"Greek",
       "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82",
       "\xCE\xBF \xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82 \xCE\xBA\xCE\xB1\xCE\xB9",
       false,
       true,
       {{3, 13}}},
      {"Greek ignoring case",
       "\xCE\x9B\xCE\x8C\xCE\x93\xCE\x9F\xCE\xA3",
       "\xCE\xBF \xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x83",
       true,
       false,
       {{3, 13}}},
      {"CJK",
       "\xE6\x97\xA5\xE6\x9C\xAC",
       "\xE4\xBB\x8A\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       false,
       false,
       {{3, 9}}},
      {"emoji",
       "\xF0\x9F\x98\x80",
       "a\xF0\x9F\x98\x80 b \xF0\x9F\x98\x80",
       false,
       false,
       {{1, 5}, {8, 12}}},
      {"emoji needle never splits a pair", "\xF0\x9F\x98", "a\xF0\x9F\x98\x80", false, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findTextOccurrences(c.needle, c.text, std::nullopt, c.ignoreCase, c.word), c.expected)
        << c.name;
  }
}

// Lines of plain ASCII are searched by bytes and other lines only when they could hold a match;
// what the collator matches in lines with other scalars is still found, line by line.
TEST(FindTextOccurrences, LinesWithOtherScalarsStillMatchAsTheCollatorSays) {
  struct Case {
    const char* name;
    std::string needle;
    std::string text;
    bool ignoreCase;
    Ranges expected;
  };
  const Case cases[] = {
      {"kelvin sign is K",
       "K",
       "plain K\na\xE2\x84\xAA"
       "b",
       false,
       {{6, 7}, {9, 12}}},
      {"greek question mark is ;", "a;", "x a\xCD\xBE", false, {{2, 5}}},
      {"an ignorable inside a match", "zz", "la z\xC2\xADz", false, {{3, 7}}},
      {"fullwidth when case is ignored",
       "zz",
       "\xEF\xBD\x9A\xEF\xBD\x9A and zz",
       true,
       {{0, 6}, {11, 13}}},
      {"accented line without the needle", "zz", "caf\xC3\xA9 lazy\nzz", false, {{11, 13}}},
      {"ASCII case folded on plain lines", "Zz", "a zZ b\nZZ", true, {{2, 4}, {7, 9}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(findTextOccurrences(c.needle, c.text, std::nullopt, c.ignoreCase), c.expected)
        << c.name;
}

TEST(FindTextOccurrences, EveryRangeIsAByteRangeOfTheOriginalText) {
  const std::string texts[] = {
      "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 \xCE\xB1\xCE\xB8 \xCE\xB1",  // Αθήνα αθ α
      "\xE6\x9D\xB1\xE4\xBA\xAC a \xE6\x9D\xB1 \xE4\xBA\xAC\xE6\x9D\xB1 a",  // 東京 a 東 京東 a
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD a \xF0\x9F\x91\x8D a \xF0\x9F\x98\x80"
      "a",  // 👍🏽 a 👍 a 😀a
  };
  const std::string needles[] = {"a", "\xCE\xB1", "\xE6\x9D\xB1", "\xF0\x9F\x91\x8D", " a"};
  for (const std::string& text : texts) {
    for (const std::string& needle : needles) {
      for (bool ignoreCase : {false, true}) {
        for (const ByteRange& r : findTextOccurrences(needle, text, std::nullopt, ignoreCase)) {
          ASSERT_LE(r.upper, text.size());
          EXPECT_EQ(utf8IndexRoundingDown(static_cast<std::int64_t>(r.lower), text), r.lower);
          EXPECT_EQ(utf8IndexRoundingDown(static_cast<std::int64_t>(r.upper), text), r.upper);
          if (!ignoreCase) {
            EXPECT_EQ(text.substr(r.lower, r.upper - r.lower), needle);
          }
        }
      }
    }
  }
}

TEST(FindTextOccurrences, WindowAndLimit) {
  const std::string text =
      "\xC3\xA9"
      "aa aa aa";  // éaa aa aa
  EXPECT_EQ(findTextOccurrences("aa", text, ByteRange{1, 99}), (Ranges{{2, 4}, {5, 7}, {8, 10}}));
  EXPECT_EQ(findTextOccurrences("aa", text, ByteRange{3, 9}), (Ranges{{5, 7}}));
  EXPECT_EQ(findTextOccurrences("aa", text, ByteRange{4, 4}), Ranges{});
  EXPECT_EQ(findTextOccurrences("aa", text, std::nullopt, false, false, 1), (Ranges{{2, 4}}));
  EXPECT_EQ(findTextOccurrences("aa", text, std::nullopt, false, false, 0), Ranges{});
  EXPECT_EQ(findTextOccurrences("aa", text, std::nullopt, false, false, -3), Ranges{});
}

TEST(WordBoundaryIndex, ReusesTheLineAndReloadsAcrossLines) {
  const std::string text = "one two\nthree";
  WordBoundaryIndex index(text);
  EXPECT_TRUE(index.isBoundary(0));
  EXPECT_FALSE(index.isBoundary(1));
  EXPECT_TRUE(index.isBoundary(3));
  EXPECT_TRUE(index.isBoundary(4));
  EXPECT_TRUE(index.isBoundary(7));  // the line feed itself
  EXPECT_TRUE(index.isBoundary(8));  // after the line feed
  EXPECT_FALSE(index.isBoundary(10));
  EXPECT_FALSE(index.isBoundary(2));  // back on the first line
  EXPECT_TRUE(index.isBoundary(text.size()));
}

}  // namespace
}  // namespace kivo
