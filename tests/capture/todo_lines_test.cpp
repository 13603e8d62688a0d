#include "capture/todo_lines.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(TodoLinesTest, ScanGivesEachParsedItemWithItsWholeLine) {
  const std::string text =
      "# Plan\r\n"
      "  - [ ] first\r\n"
      "prose [ ] not a to-do\n"
      "* [x] second\n"
      "```\n"
      "- [ ] in code\n"
      "```\n"
      "+ [X]";
  EXPECT_EQ(TodoLines::scan(text),
            (std::vector<TodoLine>{
                {2, false, "  - [ ] first"}, {4, true, "* [x] second"}, {8, true, "+ [X]"}}));
  EXPECT_TRUE(TodoLines::scan("").empty());
}

TEST(TodoLinesTest, ToggleFlipsTheFirstBoxOfTheLine) {
  const struct {
    std::string text;
    std::int64_t line;
    std::optional<std::string> toggled;
  } cases[] = {
      {"- [ ] a", 1, "- [x] a"},
      {"- [X] a", 1, "- [ ] a"},
      {"x\r\n- [ ] b [ ]", 2, "x\r\n- [x] b [ ]"},
      {"\xF0\x9F\x98\x80\n- [x] \xC3\xA9", 2, "\xF0\x9F\x98\x80\n- [ ] \xC3\xA9"},
      {"plain [ ] prose", 1, std::nullopt},
      {"- [ ] a", 2, std::nullopt},
      {"- [ ] a", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TodoLines::toggle(c.text, c.line), c.toggled) << c.text;
}

}  // namespace
}  // namespace kivo
