#include "automation/text/text_arguments.h"

#include <gtest/gtest.h>

#include "automation/base/automation_error.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

std::string usageMessage(const std::function<void()>& body) {
  const auto error = test::errorOf<AutomationError>(body);
  if (!error) return "<none>";
  EXPECT_EQ(error->code(), ErrorCode::usage);
  return error->message();
}

TEST(TextArguments, NormalizedTagName) {
  const std::pair<std::string, std::string> good[] = {
      {"#work", "work"},
      {"work#", "work"},
      {"##work##", "work"},
      {"#my tag#", "my tag"},
      {"  #Work/Sub Project#  ", "Work/Sub Project"},
      {"a / b", "a/b"},
  };
  for (const auto& [raw, path] : good) EXPECT_EQ(normalizedTagName(raw), path) << raw;
  for (const char* empty : {"", "  \n", "###", " # # "}) {
    EXPECT_EQ(usageMessage([&] { normalizedTagName(empty); }), "A tag name must not be empty");
  }
  EXPECT_EQ(usageMessage([] { normalizedTagName(" `x` "); }), "Invalid tag name:  `x` ");
}

TEST(TextArguments, ParseTagList) {
  EXPECT_EQ(parseTagList(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(parseTagList(", ,# ,##,"), std::vector<std::string>{});
  EXPECT_EQ(parseTagList("a, #b/c ,, d#"), (std::vector<std::string>{"a", "b/c", "d"}));
  EXPECT_EQ(parseTagList("a,a"), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(usageMessage([] { parseTagList("a, `b` ,d"); }), "Invalid tag name: `b`");
}

TEST(TextArguments, CheckTagRename) {
  EXPECT_EQ(usageMessage([] { checkTagRename("work", "work/archive"); }),
            "A tag cannot be renamed into its own subtree: work -> work/archive");
  EXPECT_EQ(usageMessage([] { checkTagRename("work", "Idea"); }), "#Idea is a reserved tag name");
  EXPECT_EQ(checkTagRename("#work", "Work"), (std::pair<std::string, std::string>{"work", "Work"}));
  EXPECT_EQ(checkTagRename("x", "idea/sub").second, "idea/sub");
  EXPECT_EQ(usageMessage([] { checkTagRename("", "x"); }), "A tag name must not be empty");
}

TEST(TextArguments, NormalizedTitleAndRequireText) {
  EXPECT_EQ(normalizedTitle(std::nullopt), std::nullopt);
  EXPECT_EQ(normalizedTitle("One\r\nTwo"), "One Two");
  EXPECT_EQ(normalizedTitle(" a\rb\nc \t"), "a b c");
  EXPECT_EQ(normalizedTitle("\r\n\n"), std::nullopt);
  EXPECT_EQ(usageMessage([] { requireText(" \n\t\r\n"); }), "text must not be empty");
  EXPECT_NO_THROW(requireText(" x "));
}

TEST(TextArguments, TextWithTitle) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty note", "", "# Plan"},
      {"same title in another case", "# PLAN\nbody", "# PLAN\nbody"},
      {"plain text", "body\n", "# Plan\nbody\n"},
      {"front matter", "---\na: 1\n---\nbody", "---\na: 1\n---\n# Plan\nbody"},
      {"front matter only", "---\na: 1\n---", "---\na: 1\n---\n# Plan"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "body",
       "\xEF\xBB\xBF# Plan\nbody"},
  };
  for (const Case& c : cases) EXPECT_EQ(textWithTitle("Plan", c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace kivo
