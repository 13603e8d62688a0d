#include "store/link_rewrite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/note_store.h"

namespace kivo::test {
namespace {

using Rule = WikiLinkRewriteRule;

Rule titleRule(const std::string& newTitle) {
  return Rule{"old title", newTitle, std::nullopt, false};
}

Rule headingRule(const std::string& oldKey, const std::string& newText, bool sameNote = false) {
  return Rule{"trip", std::nullopt, Rule::HeadingRename{oldKey, newText}, sameNote};
}

TEST(LinkRewrite, RewritesOnlyTheTitleAndHeadingPartsInPlace) {
  const struct {
    const char* name;
    std::string text;
    Rule rule;
    std::optional<std::string> expected;
  } cases[] = {
      {"whitespace and alias kept", "See [[ Old Title |alias]] now", titleRule("New Title"),
       "See [[ New Title |alias]] now"},
      {"slash in a title is escaped", "[[old  title]]", titleRule("A/B"), "[[A\\/B]]"},
      {"heading kept byte for byte", "[[Old Title/ Some  head ]]", titleRule("New"),
       "[[New/ Some  head ]]"},
      {"bare heading slash stays bare", "[[Trip/a/b]]", headingRule("a/b", "1/2"), "[[Trip/1/2]]"},
      {"escaped heading slash stays escaped", "[[Trip/ a\\/b |x]]", headingRule("a/b", "1/2"),
       "[[Trip/ 1\\/2 |x]]"},
      {"title links without the heading stay", "[[Trip]] [[Trip/Other]]", headingRule("old", "New"),
       std::nullopt},
      {"two links on one line", "[[Old Title]] and [[Old Title|b]] [[Other]]",
       titleRule("Much Longer Title"),
       "[[Much Longer Title]] and [[Much Longer Title|b]] [[Other]]"},
      {"byte order mark", "\xEF\xBB\xBF[[Old Title]] x [[Old Title]]\n[[Old Title]]",
       titleRule("New"), "\xEF\xBB\xBF[[New]] x [[New]]\n[[New]]"},
      {"CRLF becomes LF once anything changes", "a\r\n[[Old Title]]\r\nb\r", titleRule("New"),
       "a\n[[New]]\nb\n"},
      {"nothing to change", "a\r\n[[Other]]", titleRule("New"), std::nullopt},
      {"same-note link elsewhere", "[[/Old]]", headingRule("old", "New"), std::nullopt},
      {"same-note link in the renamed note", "[[/Old]]", headingRule("old", "New", true),
       "[[/New]]"},
      // The bar would end the title early: that link stays, the heading link still follows.
      {"unwritable title", "[[Old Title]] [[/h]]",
       Rule{"old title", "A|B", Rule::HeadingRename{"h", "H2"}, true}, "[[Old Title]] [[/H2]]"},
      {"unwritable title only", "[[Old Title]] [[old title|x]]", titleRule("A]]B"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LinkRewrites::rewrittenText(c.text, c.rule), c.expected) << c.name;
}

TEST(LinkRewrite, RuleMatches) {
  const Rule title{"trip", "Journey", std::nullopt, false};
  const Rule heading = headingRule("day one", "Day 1");
  const Rule headingHere = headingRule("day one", "Day 1", true);
  const Rule noTarget{std::nullopt, "Journey", Rule::HeadingRename{"day one", "Day 1"}, true};
  const struct {
    const Rule* rule;
    const char* key;
    std::optional<std::string> heading;
    bool expected;
  } cases[] = {
      {&title, "trip", std::nullopt, true},     {&title, "other", std::nullopt, false},
      {&title, "", "Day One", false},           {&heading, "trip", std::nullopt, false},
      {&heading, "trip", " DAY  one", true},    {&heading, "trip", "Day Two", false},
      {&heading, "", "Day One", false},         {&headingHere, "", "day one", true},
      {&noTarget, "trip", std::nullopt, false}, {&noTarget, "", "Day One", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.rule->matches(c.key, c.heading), c.expected)
        << c.key << " / " << c.heading.value_or("-");
}

TEST(LinkRewrite, ReplacingCoreKeepsOuterWhitespace) {
  EXPECT_EQ(LinkRewrites::replacingCore(U" \u00A0old \t", U"new"), U" \u00A0new \t");
  EXPECT_EQ(LinkRewrites::replacingCore(U"  ", U"new"), U"  new");
}

TEST(LinkRewrite, HeadingRename) {
  using Pair = std::pair<std::string, std::string>;
  const struct {
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::optional<Pair> expected;
  } cases[] = {
      {{"Intro", "Day One"}, {"Intro", "Day 1"}, Pair{"Day One", "Day 1"}},
      {{"Day One"}, {"day  ONE"}, std::nullopt},         // only case and spacing
      {{"A", "B"}, {"A", "B", "C"}, std::nullopt},       // added
      {{"A", "B"}, {"X", "Y"}, std::nullopt},            // two at once
      {{"A", "B", "b"}, {"A", "C", "b"}, std::nullopt},  // old key twice
      {{"A", "B", "C"}, {"A", "c", "C"}, std::nullopt},  // new key twice
  };
  for (const auto& c : cases)
    EXPECT_EQ(LinkRewrites::headingRename(c.before, c.after), c.expected) << c.before.size();
}

}  // namespace
}  // namespace kivo::test
