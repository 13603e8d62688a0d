#include "parser/scalar_text.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(ScalarText, IsEmptyLine) {
  const std::pair<std::u32string, bool> cases[] = {
      {U"", true},       {U" \t\u00A0", true}, {U"-", true},       {U"* ", true},
      {U"12.", true},    {U"3) [x]", true},    {U"- [ ]  ", true}, {U"+ [X]", true},
      {U"-word", false}, {U"12", false},       {U"12: x", false},  {U"- [ ] a", false},
      {U"- [y]", false}, {U"text", false},     {U"- [", false},    {U"1.[ ]", false},
  };
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(isEmptyLine(line, 0), expected) << std::string(line.begin(), line.end());
  // Only the scalars from the start position count.
  EXPECT_TRUE(isEmptyLine(U"text -", 4));
}

}  // namespace
}  // namespace kivo
