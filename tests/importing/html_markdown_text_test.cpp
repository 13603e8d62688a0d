#include <gtest/gtest.h>

#include <string>

#include "importing/html_to_markdown.h"

namespace kivo::test {
namespace {

constexpr const char* kNbsp = "\u00A0";

struct TextCase {
  std::string in;
  std::string out;
};

TEST(HTMLMarkdownTextTest, EscapeKeepsTextReadingAsItself) {
  const TextCase cases[] = {
      {"a*b [x]", "a\\*b \\[x\\]"},
      {" hi ", " hi "},
      {"a\\b `c`", "a\\\\b \\`c\\`"},
      {"see https://x.org/a_b*c.", "see https://x.org/a_b*c."},
      {"(http://x.org/_y) and", "(http://x.org/_y) and"},
      {"a\nhttps://x*y", "a\nhttps://x\\*y"},
      {"$5", "\\$5"},
      {"a $ b", "a $ b"},
      {"$ b", "\\$ b"},
      {"~~", "\\~\\~"},
      {"5 ~ 6", "5 ~ 6"},
      {"<!-- x -->", "\\<!-- x -->"},
      {"<div>", "<div>"},
      {"a = b", "a = b"},
      {"a == b", "a \\=\\= b"},
      {"=", "\\="},
      {"x=", "x\\="},
      {"snake_case", "snake_case"},
      {"_init", "\\_init"},
      {"a_", "a\\_"},
      {"\u65E5\u672C_\u8A9E", "\u65E5\u672C_\u8A9E"},
      {"# 1. - > | ! +", "# 1. - > | ! +"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(HTMLToMarkdown::escape(c.in), c.out) << c.in;
}

TEST(HTMLMarkdownTextTest, EscapeLineStartStopsBlockMarkers) {
  const TextCase cases[] = {
      {"", ""},
      {"# a", "\\# a"},
      {"#", "\\#"},
      {"#tag", "#tag"},
      {"####### a", "####### a"},
      {"---", "\\---"},
      {"- -", "\\- -"},
      {"- ", "\\- "},
      {"-x", "-x"},
      {"+", "\\+"},
      {"+++", "+++"},
      {">quote", "\\>quote"},
      {"= =", "\\= ="},
      {"=a", "=a"},
      {"1. a", "1\\. a"},
      {"1.", "1\\."},
      {"1.5", "1.5"},
      {"2)", "2\\)"},
      {"1234567890. a", "1234567890. a"},
      {"123456789. a", "123456789\\. a"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(HTMLToMarkdown::escapeLineStart(c.in), c.out) << c.in;
}

TEST(HTMLMarkdownTextTest, LineHelpers) {
  EXPECT_EQ(HTMLToMarkdown::wrapLines(" a \nb", "**"), " **a** \n**b**");
  EXPECT_EQ(HTMLToMarkdown::wrapLines("\n", "*"), "\n");
  EXPECT_EQ(HTMLToMarkdown::wrapLines(std::string("a") + kNbsp, "~"), std::string("~a~") + kNbsp);

  EXPECT_EQ(HTMLToMarkdown::codeSpanLines("x\n\ny"), "`x`\n\n`y`");
  EXPECT_EQ(HTMLToMarkdown::codeSpanLines(std::string("a") + kNbsp + "b"), "`a b`");
  EXPECT_EQ(HTMLToMarkdown::codeSpanLines("a`b"), "``a`b``");
  EXPECT_EQ(HTMLToMarkdown::codeSpanLines("`a"), "`` `a ``");
  EXPECT_EQ(HTMLToMarkdown::codeSpanLines(" \t"), " \t");

  EXPECT_EQ(HTMLToMarkdown::longestRun('`', "a``b```c"), 3u);
  EXPECT_EQ(HTMLToMarkdown::longestRun('`', "abc"), 0u);

  EXPECT_EQ(HTMLToMarkdown::normalizeSpaces("  a   b  "), "a b");
  EXPECT_EQ(HTMLToMarkdown::normalizeSpaces(std::string("a") + kNbsp + " b"), "a  b");
  EXPECT_EQ(HTMLToMarkdown::normalizeSpaces("\ta\n b\t"), "a\n b");

  EXPECT_EQ(HTMLToMarkdown::collapseSpaces("\n a \t b\n"), " a b ");
  EXPECT_EQ(HTMLToMarkdown::collapseSpaces(std::string("a\v") + kNbsp), std::string("a\v") + kNbsp);
}

}  // namespace
}  // namespace kivo::test
