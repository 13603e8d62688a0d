#include "capture/line_label.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(LineLabel, DropsOneListMarkerAndTheHeadingMarks) {
  struct Case {
    std::string line;
    std::string label;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {" \t indented  \t", "indented"},
      {"- item", "item"},
      {"*\titem", "item"},
      {"+   item", "item"},
      {"-item", "-item"},
      {"- [ ] open task", "open task"},
      {"- [x] done task", "done task"},
      {"* [X]\tdone", "done"},
      {"- [y] not a box", "[y] not a box"},
      {"- [x]glued", "[x]glued"},
      {"12. numbered", "numbered"},
      {"3) numbered", "numbered"},
      {"1234567890. too many digits", "1234567890. too many digits"},
      {"1.5 no marker", "1.5 no marker"},
      {"1. [x] box after a number stays", "[x] box after a number stays"},
      {"- - only one marker", "- only one marker"},
      {"# Title", "Title"},
      {"## Title ##", "Title"},
      {"###### Six", "Six"},
      {"####### Seven", "####### Seven"},
      {"#tag is no heading", "#tag is no heading"},
      {"## C# stays", "C# stays"},
      {"- ## Heading in a list", "Heading in a list"},
      {"", ""},
      {"   ", ""},
      {"-", ""},
      {"- [ ]", ""},
      {"7.", ""},
      {"##", ""},
      {"## ##", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LineLabel::of(c.line), c.label) << c.line;
}

TEST(LineLabel, KeepsTwoHundredCharactersNotBytes) {
  std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one character, two scalars
  std::string line;
  for (int i = 0; i < 250; ++i) line += flag;
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += flag;
  EXPECT_EQ(LineLabel::of("- " + line), expected);
}

}  // namespace
}  // namespace kivo
