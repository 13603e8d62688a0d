#include "parser/wiki_link_parser.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

struct LinkCase {
  const char* line;
  std::string target;
  std::optional<std::string> heading;
  std::optional<std::string> alias;
  std::string display;
};

TEST(WikiLinkParser, ReadsTargetHeadingAndAlias) {
  const LinkCase cases[] = {
      {"[[Note]]", "Note", std::nullopt, std::nullopt, "Note"},
      {"[[Note/Heading]]", "Note", "Heading", std::nullopt, "Note/Heading"},
      {"[[A/B/C]]", "A", "B/C", std::nullopt, "A/B/C"},
      {"[[A\\/B]]", "A/B", std::nullopt, std::nullopt, "A/B"},
      {"[[A\\/B/C]]", "A/B", "C", std::nullopt, "A/B/C"},
      {"[[a\\b]]", "a\\b", std::nullopt, std::nullopt, "a\\b"},
      {"[[Note|Shown]]", "Note", std::nullopt, "Shown", "Shown"},
      {"[[Note\\|Shown]]", "Note", std::nullopt, "Shown", "Shown"},
      {"[[x|a|b]]", "x", std::nullopt, "a|b", "a|b"},
      {"[[Note|]]", "Note", std::nullopt, std::nullopt, "Note"},
      {"[[  My   Note  ]]", "My Note", std::nullopt, std::nullopt, "My Note"},
      {"[[/Part]]", "", "Part", std::nullopt, "Part"},
      {"[[Note#Part]]", "Note#Part", std::nullopt, std::nullopt, "Note#Part"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto link = WikiLinkParser::parse(decodeScalars(c.line), 0);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->ref, (WikiLinkRef{c.target, c.heading, c.alias}));
    EXPECT_EQ(link->display, c.display);
  }
}

TEST(WikiLinkParser, RejectsMalformedLinks) {
  for (const char* line : {"[[]]", "[[ ]]", "[[|x]]", "[[a]b]]", "[[a[b]]", "[[Note]", "[["}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(WikiLinkParser::parse(decodeScalars(line), 0).has_value());
  }
}

TEST(WikiLinkParser, ReportsRawRanges) {
  auto plain = WikiLinkParser::parse(decodeScalars("[[Note]]"), 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->targetRange, (ScalarRange{2, 6}));
  EXPECT_EQ(plain->end, 8u);
  EXPECT_FALSE(plain->headingRange);

  // An empty heading is absent from the reference but its range is still reported.
  auto emptyHeading = WikiLinkParser::parse(decodeScalars("[[Note/]]"), 0);
  ASSERT_TRUE(emptyHeading);
  EXPECT_FALSE(emptyHeading->ref.heading);
  EXPECT_EQ(emptyHeading->headingRange, (ScalarRange{7, 7}));

  // Ranges are raw positions in the line, before unescaping; an offset start works too.
  auto escaped = WikiLinkParser::parse(decodeScalars("x [[A\\/B/C]]"), 2);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->targetRange, (ScalarRange{4, 8}));
  EXPECT_EQ(escaped->headingRange, (ScalarRange{9, 10}));
  EXPECT_EQ(escaped->end, 12u);
}

TEST(WikiLinkParser, HeadingLinkText) {
  using Failure = HeadingLinkFailure;
  using Result = std::variant<std::string, Failure>;
  EXPECT_EQ(headingLinkText("A/B", " Intro ", {}), Result("[[A\\/B/Intro]]"));
  EXPECT_EQ(headingLinkText("T", "a/b", {}), Result("[[T/a/b]]"));
  EXPECT_EQ(headingLinkText("T", "Intro", {"Start", "intro"}), Result(Failure::repeated));
  EXPECT_EQ(headingLinkText("T", "x]y", {}), Result(Failure::unspellable));
  EXPECT_EQ(headingLinkText("T", "  ", {}), Result(Failure::unspellable));
  EXPECT_EQ(headingLinkText(" ", "Intro", {}), Result(Failure::untitled));
}

}  // namespace
}  // namespace kivo
