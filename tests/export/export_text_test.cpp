#include "export/export_text.h"

#include <gtest/gtest.h>

#include "export/plain_text_export.h"

namespace kivo {
namespace {

TEST(ExportTextTest, RemovingTagsTakesOneNeighbouringBlank) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Buy milk #shopping", "Buy milk"},
      {"Title\n#calls Ring the bank", "Title\nRing the bank"},
      {"Buy #urgent milk", "Buy milk"},
      {"Call #mom, then", "Call , then"},
      {"Note (#tag) here", "Note () here"},
      {"Milk #shopping\nrest", "Milk\nrest"},
      {"Milk #shopping\r\nrest", "Milk\r\nrest"},
      {"one\n#a #b\ntwo", "one\ntwo"},
      {"one\n  #a\t#b  \ntwo", "one\ntwo"},
      {"one\ntwo\n#a", "one\ntwo"},
      {"one\r\ntwo\r\n#a", "one\r\ntwo"},
      {"#only", ""},
      {"\xEF\xBB\xBF#only", "\xEF\xBB\xBF"},
      {"\xEF\xBB\xBFTitle #x", "\xEF\xBB\xBFTitle"},
      {"Met #big idea# today", "Met today"},
      {"Text `#code` stays #gone", "Text `#code` stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExportText::removingTags(c.text), c.expected) << c.text;
}

TEST(ExportTextTest, TextsWithoutTagsComeBackByteForByte) {
  for (std::string text : {std::string("a\r\nb\r\n"), std::string("\xEF\xBB\xBFx\n\n"),
                           std::string("C# and issue #1? no: `#x`"), std::string("bad \xFF byte")})
    EXPECT_EQ(ExportText::removingTags(text), text);
}

TEST(ExportTextTest, PrefixingTouchesOnlyAttachmentDestinations) {
  const std::string text =
      "Trip\n![](photo.jpg) and [notes](a%20b.pdf)<!-- {\"embed\":\"true\"} "
      "-->\n[web](https://x.org)";
  EXPECT_EQ(ExportText::prefixingAttachmentLinks(text, "assets/"),
            "Trip\n![](assets/photo.jpg) and [notes](assets/a%20b.pdf)<!-- {\"embed\":\"true\"} "
            "-->\n[web](https://x.org)");
  EXPECT_EQ(ExportText::prefixingAttachmentLinks(text, ""), text);
  EXPECT_EQ(ExportText::prefixingAttachmentLinks("no links", "assets/"), "no links");
}

TEST(PlainTextExportTest, ConvertsLineByLine) {
  const struct {
    std::string markdown;
    std::string plain;
  } cases[] = {
      {"---\ntitle: x\n---\nBody", "Body"},
      {"---\nBody", "---\nBody"},
      {"## Plan ##", "Plan"},
      {"> ## Plan", "> Plan"},
      {"  # Indented", "Indented"},
      {"- [x] **done** item", "- [x] done item"},
      {"***", "***"},
      {"a  \n\nb", "a\n\nb"},
      {"```js\n  let x = 1;  \n```\nafter", "  let x = 1;  \nafter"},
      {"```\ncode\n# not a heading", "code\n# not a heading"},
      {"$$\nx^2  \n$$\nend", "$$\nx^2  \n$$\nend"},
      {"$$\nalone", "$$\nalone"},
      {"| A | B |\n|---|:-:|\n| 1 | *2* |\n| x | y |", "A\tB\n1\t2\nx\ty"},
      {"| not a table |\nline", "| not a table |\nline"},
      {"<!-- start\n# kept\n| a |\nend --> **b**", "<!-- start\n# kept\n| a |\nend --> b"},
      {"one\r\ntwo\r\n", "one\ntwo\n"},
      {"See [site](https://x.org) and `code` \\*", "See site and code *"},
      {"\xEF\xBB\xBFTitle", "Title"},
      {"Tags #stay here", "Tags #stay here"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlainTextExport::convert(c.markdown), c.plain) << c.markdown;
}

TEST(PlainTextExportTest, HeadingPrefixEnd) {
  EXPECT_EQ(PlainTextExport::headingPrefixEnd(U"  ## x"), 0u);
  EXPECT_EQ(PlainTextExport::headingPrefixEnd(U"> > # x"), 4u);
  EXPECT_EQ(PlainTextExport::headingPrefixEnd(U"> [!note] # x"), 10u);
  EXPECT_EQ(PlainTextExport::headingPrefixEnd(U"#x"), std::nullopt);
  EXPECT_EQ(PlainTextExport::headingPrefixEnd(U"text"), std::nullopt);
}

}  // namespace
}  // namespace kivo
