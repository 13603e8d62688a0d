#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/backlinks.h"
#include "parser/scalar_text.h"

namespace kivo::test {
namespace {

// Each match as "line:lower-upper".
std::vector<std::string> found(std::string_view title, std::string_view text) {
  std::vector<std::string> result;
  for (const auto& match : Backlinks::findMentions(title, text))
    result.push_back(std::to_string(match.line.index) + ":" + std::to_string(match.range.lower) +
                     "-" + std::to_string(match.range.upper));
  return result;
}

TEST(MentionFinderTest, FindsTheTitleOnlyAsPlainProseOnWordBoundaries) {
  struct Case {
    const char* title;
    const char* text;
    std::vector<std::string> matches;
  };
  const std::vector<Case> cases = {
      {"Oak", "the oak tree", {"0:4-7"}},
      {"Oak", "x\nOak.", {"1:0-3"}},
      {"Oak", "Oaken cloak oak2", {}},
      {"Oak", "`Oak` and [Oak](x) and [[Oak]] and #Oak", {}},
      {"Oak", "```\nOak\n```", {}},
      {"東京", "東京タワー 行東京", {"0:0-2", "0:7-9"}},
      {"AI", "AIAI AI", {"0:5-7"}},
      {"Oak", "oak OAK", {"0:0-3", "0:4-7"}},
      {"My  Note", "see my  note here", {"0:4-12"}},
      {"", "anything", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.title, c.text), c.matches) << c.title << c.text;
}

TEST(MentionFinderTest, SnippetsWindowLongLinesAroundTheNeedle) {
  EXPECT_EQ(Backlinks::snippet("short line", "line"), "short line");

  // 40 words of "wordN " padding around the needle at character 200 of a 400-character line.
  std::string line;
  while (characterCount(line) < 200) line += "abcd ";
  line.resize(200);
  line += "NEEDLE";
  while (characterCount(line) < 400) line += " efgh";
  line.resize(400);
  const std::string snippet = Backlinks::snippet(line, "needle");
  EXPECT_TRUE(snippet.starts_with("\u2026")) << snippet;
  EXPECT_TRUE(snippet.ends_with("\u2026")) << snippet;
  EXPECT_NE(snippet.find("NEEDLE"), std::string::npos);
  // It starts at the first whitespace at or after character 160, then drops it.
  EXPECT_EQ(snippet.substr(3, 5), "abcd ");
  EXPECT_LE(characterCount(snippet), 122u);

  // Near the end the window is pulled back, then moved on to the next whitespace.
  const std::string tail = std::string(200, 'x') + " end";
  EXPECT_EQ(Backlinks::snippet(tail, "end"), "\u2026end");
  // Without the needle the window starts at the line's start.
  EXPECT_EQ(Backlinks::snippet(tail, "absent"), std::string(120, 'x') + "\u2026");
}

TEST(MentionFinderTest, LinkTextNamesOnlyTitlesThatParseBack) {
  EXPECT_EQ(Backlinks::linkText("Oak"), decodeScalars("[[Oak]]"));
  EXPECT_EQ(Backlinks::linkText("A/B"), decodeScalars("[[A\\/B]]"));
  EXPECT_EQ(Backlinks::linkText("My  Note"), decodeScalars("[[My  Note]]"));
  for (const char* title : {"x]y", "a|b", "x]]", ""})
    EXPECT_EQ(Backlinks::linkText(title), std::nullopt) << title;
}

}  // namespace
}  // namespace kivo::test
