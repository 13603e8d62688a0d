#include "capture/line_anchor.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

// Lines "l1" ... "ln", one per line.
std::string numberedLines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "l" + std::to_string(i) + "\n";
  return text;
}

TEST(LineAnchorTest, HashIsFnv1aOfTheLineWithoutItsEnding) {
  const struct {
    std::string line;
    std::string hash;
  } cases[] = {{"", "811c9dc5"}, {"abc", "1a47e90b"}, {"- [ ] Call the bank", "c8acf3ad"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fnv1a32Hex(c.line), c.hash) << c.line;
    EXPECT_EQ(LineAnchor::make(2, "x\r\n" + c.line + "\r\nz"), (LineAnchor{2, c.hash})) << c.line;
    EXPECT_EQ(LineAnchor::make(1, c.line), (LineAnchor{1, c.hash})) << c.line;
  }
}

TEST(LineAnchorTest, LinesAreCutAtLineFeedsOnly) {
  EXPECT_EQ(LineAnchor::lineText(1, ""), "");
  EXPECT_EQ(LineAnchor::lineText(2, ""), std::nullopt);
  EXPECT_EQ(LineAnchor::lineText(0, "a"), std::nullopt);
  EXPECT_EQ(LineAnchor::lineText(-1, "a"), std::nullopt);
  EXPECT_EQ(LineAnchor::lineText(1, "a\r\r\nb"), "a\r");  // only one carriage return goes
  EXPECT_EQ(LineAnchor::lineText(1, "a\rb"), "a\rb");
  EXPECT_EQ(LineAnchor::lineText(2, "a\n"), "");
  EXPECT_EQ(LineAnchor::lineText(3, "a\n"), std::nullopt);
  EXPECT_EQ(LineAnchor::lineStartOffset(2, "a\r\nb"), 3);
  // Offsets count UTF-16 code units: the emoji before the line feed takes two.
  EXPECT_EQ(LineAnchor::lineStartOffset(2, "\xF0\x9F\x98\x80\xC3\xA9\nb"), 4);
  EXPECT_EQ(LineAnchor::lineStartOffset(3, "a\nb"), std::nullopt);
  EXPECT_EQ(LineAnchor::lineRange(2, "ab\ncd\r\n"), (ByteRange{3, 5}));
}

TEST(LineAnchorTest, CaretOffsetsNameTheLineThatHoldsThem) {
  const std::string emoji = "\xF0\x9F\x98\x80";            // one scalar, two UTF-16 units
  const std::string text = "a\r\n" + emoji + "x\nlast\n";  // UTF-16 length 12
  const struct {
    std::int64_t offset;
    std::optional<std::int64_t> line;
  } cases[] = {
      {-1, std::nullopt},
      {0, 1},
      {2, 1},  // before the line feed
      {3, 2},  // right after it
      {4, 2},  // between the emoji's halves
      {5, 2},  // right after the emoji
      {7, 3},
      {11, 3},
      {12, 4},             // the length: the empty last line
      {13, std::nullopt},  // length + 1
  };
  for (const auto& c : cases) {
    auto anchor = LineAnchor::make(Utf16Offset{c.offset}, text);
    ASSERT_EQ(anchor.has_value(), c.line.has_value()) << c.offset;
    if (anchor) {
      EXPECT_EQ(*anchor, LineAnchor::make(*c.line, text)) << c.offset;
    }
  }
  EXPECT_EQ(LineAnchor::make(Utf16Offset{0}, ""), (LineAnchor{1, "811c9dc5"}));
  EXPECT_EQ(LineAnchor::make(Utf16Offset{1}, ""), std::nullopt);
}

TEST(LineAnchorTest, ResolveFindsTheLineAfterEdits) {
  const std::string target = "- [ ] Call the bank";
  std::string before;
  for (int i = 1; i <= 12; ++i) before += (i == 10 ? target : "line " + std::to_string(i)) + "\n";
  const LineAnchor anchor = *LineAnchor::make(10, before);
  EXPECT_EQ(LineAnchor::resolve(anchor, before), 10);

  // Two lines above it deleted; three lines inserted above it.
  const std::size_t second = before.find("line 2\n");
  std::string shorter = before;
  shorter.erase(second, std::string("line 2\nline 3\n").size());
  EXPECT_EQ(LineAnchor::resolve(anchor, shorter), 8);
  EXPECT_EQ(LineAnchor::resolve(anchor, "a\nb\nc\n" + before), 13);

  // The same text two lines before and two after: the earlier wins.
  const std::string both = numberedLines(7) + target + "\nx\nx\nx\n" + target + "\n";
  EXPECT_EQ(LineAnchor::resolve(anchor, both), 8);
  const std::string twice = "a\n" + target + "\n" + numberedLines(2) + "x\n" + target + "\n";
  EXPECT_EQ(LineAnchor::resolve(LineAnchor{4, anchor.hash}, twice), 2);

  // Its line deleted: nothing.
  EXPECT_EQ(LineAnchor::resolve(anchor, numberedLines(20)), std::nullopt);
}

TEST(LineAnchorTest, ResolveLooksFiftyLinesEachWay) {
  const std::string target = "needle";
  const LineAnchor anchor{1, fnv1a32Hex(target)};
  EXPECT_EQ(LineAnchor::resolve(anchor, numberedLines(50) + target), 51);  // 50 away
  EXPECT_EQ(LineAnchor::resolve(anchor, numberedLines(51) + target), std::nullopt);
  EXPECT_EQ(LineAnchor::resolve(LineAnchor{52, anchor.hash}, target + "\n" + numberedLines(60)),
            std::nullopt);
  // An anchor past the end of a shortened text still searches back from its number.
  EXPECT_EQ(LineAnchor::resolve(LineAnchor{40, anchor.hash}, numberedLines(5) + target), 6);
  // Numbers at the ends of the range do not overflow.
  EXPECT_EQ(LineAnchor::resolve(LineAnchor{INT64_MAX, anchor.hash}, target), std::nullopt);
  EXPECT_EQ(LineAnchor::resolve(LineAnchor{INT64_MIN, anchor.hash}, target), std::nullopt);
  EXPECT_EQ(LineAnchor::resolve(LineAnchor{-10, anchor.hash}, numberedLines(40) + target),
            std::nullopt);
  EXPECT_EQ(LineAnchor::resolve(LineAnchor{-10, anchor.hash}, numberedLines(3) + target), 4);
}

TEST(LineAnchorTest, WellFormedHashesAreEightLowerCaseHexDigits) {
  for (const char* good : {"811c9dc5", "00000000", "abcdef12"})
    EXPECT_TRUE(LineAnchor::isWellFormedHash(good)) << good;
  for (const char* bad : {"", "811c9dc", "811c9dc55", "ABCDEF12", "811c9dcg", "811c 9dc"})
    EXPECT_FALSE(LineAnchor::isWellFormedHash(bad)) << bad;
}

TEST(LineDisplayTextTest, MarkersAndBlanksAreStripped) {
  const struct {
    std::string line;
    std::string shown;
  } cases[] = {
      {"- [x] Buy milk", "Buy milk"},
      {"  * [ ]", ""},
      {"\t+ [X]\tDone  ", "Done"},
      {"-", ""},
      {"-x", "-x"},
      {"- [ ]x", "[ ]x"},  // a box needs a blank after it
      {"12. Step", "Step"},
      {"3) Step", "Step"},
      {"1234567890. x", "1234567890. x"},  // ten digits are no marker
      {"1. [ ] x", "[ ] x"},               // a box only after a bullet
      {"## Title ##", "Title"},
      {"# Title#", "Title#"},
      {"####### seven", "####### seven"},
      {"#tag rest", "#tag rest"},
      {"- ## Heading", "Heading"},
      {"plain text \xE2\x80\x83\r", "plain text"},  // Unicode white space at the end
  };
  for (const auto& c : cases) EXPECT_EQ(lineDisplayText(c.line), c.shown) << c.line;
}

TEST(LineDisplayTextTest, CutsToTwoHundredCharacters) {
  std::string flags;  // each flag is one character of two scalars
  for (int i = 0; i < 300; ++i) flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  const std::string shown = lineDisplayText("- " + flags);
  EXPECT_EQ(shown, flags.substr(0, 200 * 8));
  EXPECT_EQ(lineDisplayText(std::string(300, 'a')), std::string(200, 'a'));
}

}  // namespace
}  // namespace kivo
