#include "automation/text/markdown_link_removal.h"

#include <gtest/gtest.h>

#include "automation/base/automation_error.h"

namespace kivo {
namespace {

struct Removal {
  const char* name;
  std::string text;
  std::optional<std::string> expected;
};

TEST(MarkdownLinkRemoval, CutsWholeLinksWithTheirCommentAndBlankLine) {
  const std::vector<Removal> cases = {
      {"twice on lines of their own", "a\n![](p.png)\nb\n![](p.png)\nc\n", "a\nb\nc\n"},
      {"image with options comment", "x ![](p.png) \t<!-- {\"width\":2} --> y\n", "x  y\n"},
      {"comment spread over lines", "![](p.png)<!--\n{\"a\":1}\n-->\nnext", "next"},
      {"mid-sentence", "before [p](p.png)<!-- {} --> after", "before  after"},
      {"last line without line feed", "first\n![](p.png)", "first"},
      {"last line after CR LF", "first\r\n![](p.png)", "first"},
      {"the whole text", "  ![](p.png)  ", ""},
      {"case and composition folded", "![](P.PNG)\n![](caf\xC3\xA9.png)\n",
       "![](caf\xC3\xA9.png)\n"},
      {"nested and escaped brackets", "![a [b] \\] c](p.png)!\n", "!\n"},
      {"angle destination and title", "![t](<p.png> \"title\")x\n", "x\n"},
      {"other files stay", "![](q.png)\n![](p.png)\n", "![](q.png)\n"},
      // Links may not hold links: only the inner one is a link until it is cut out.
      {"a link the cut makes", "[[](p.png)<!-- {} -->](p.png)<!-- {} -->\nz", "z"},
      {"no link to the name", "![](q.png)\n", std::nullopt},
      {"code is no link", "`![](p.png)`\n", std::nullopt},
  };
  for (const Removal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(removeAttachmentLinks("p.png", c.text), c.expected);
  }
  // A decomposed accent in the name given finds the composed one in the text.
  EXPECT_EQ(removeAttachmentLinks("Cafe\xCC\x81.PNG", "![](caf\xC3\xA9.png)\nrest"), "rest");
}

TEST(MarkdownLinkRemoval, ScansOnlyCompleteLinks) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"[a](b)", 6},
      {"![a](b(c)d)", 11},
      {"[a](b 'x')", 10},
      {"[a](b (x) )z", 11},
      {"[a](b)  <!-- {} -->z", 19},
      {"[a](b)<!-- x -->", 6},  // a comment that holds no object is not the link's
      {"[a](b)<!-- {", 6},      // nor one that never ends
      {"[a\nb](c)", std::nullopt},
      {"[a](<b\n>)", std::nullopt},
      {"[a](b c)", std::nullopt},
      {"[a](b(c)", std::nullopt},
      {"[a](b", std::nullopt},
      {"[a] (b)", std::nullopt},
      {"a", std::nullopt},
      {"!", std::nullopt},
  };
  for (const auto& [text, end] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scanInlineLink(text, 0), end);
  }
}

TEST(MarkdownLinkRemoval, RemovesOnlyBlankLines) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"a\n  \nb", 3, "a\nb"},
      {"a\nx\nb", 3, "a\nx\nb"},
      {"a\r\n \t", 4, "a"},
      {"a\n", 2, "a"},
      {" ", 0, ""},
      {"\n", 0, ""},
  };
  for (auto [text, offset, expected] : cases) {
    SCOPED_TRACE(text);
    removeBlankLine(text, offset);
    EXPECT_EQ(text, expected);
  }
}

}  // namespace
}  // namespace kivo
