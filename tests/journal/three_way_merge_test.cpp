#include "journal/three_way_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kivo;

namespace {

// Texts written as their lines; a final empty line means the text ends with a line feed.
std::string lines(std::initializer_list<std::string> parts) {
  std::string text;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) text.push_back('\n');
    text += part;
    first = false;
  }
  return text;
}

}  // namespace

TEST(ThreeWayMerge, ResolvesRegionsOrConflicts) {
  struct Case {
    const char* name;
    std::string base, ours, theirs;
    bool clean;
    std::string merged;
  };
  const Case cases[] = {
      {"both sides equal", "a", "x", "x", true, "x"},
      {"only theirs changed", "a", "a", "t", true, "t"},
      {"only ours changed", "a", "o", "a", true, "o"},
      {"separate regions", lines({"a", "b", "c", "d", "e"}), lines({"a", "B", "c", "d", "e"}),
       lines({"a", "b", "c", "D", "e"}), true, lines({"a", "B", "c", "D", "e"})},
      {"neighbouring lines", lines({"a", "b", "c"}), lines({"a", "B", "c"}), lines({"a", "b", "C"}),
       false, ""},
      {"same insertion taken once", lines({"a", "b", "c"}), lines({"a", "n", "b", "c"}),
       lines({"a", "n", "b", "C"}), true, lines({"a", "n", "b", "C"})},
      {"different last lines appended", lines({"a", "b"}), lines({"a", "b", "x"}),
       lines({"a", "b", "y"}), false, ""},
      {"deletion of an untouched line", lines({"a", "b", "c", "d"}), lines({"a", "c", "d"}),
       lines({"a", "b", "c", "D"}), true, lines({"a", "c", "D"})},
      {"deletion of a changed line", lines({"a", "b", "c"}), lines({"a", "c"}),
       lines({"a", "B", "c"}), false, ""},
      {"final line feed added", lines({"a", "b"}), lines({"a", "b", ""}), lines({"A", "b"}), true,
       lines({"A", "b", ""})},
      {"carriage return stays in its line", lines({"a\r", "m\r", "b"}), lines({"a\r", "m\r", "B"}),
       lines({"A\r", "m\r", "b"}), true, lines({"A\r", "m\r", "B"})},
      {"empty base", "", "x", "y", false, ""},
  };
  for (const auto& c : cases) {
    MergeResult result = ThreeWayMerge::merge(c.base, c.ours, c.theirs);
    EXPECT_EQ(result.isClean(), c.clean) << c.name;
    if (c.clean) {
      EXPECT_EQ(result.text, c.merged) << c.name;
    }
  }
}

TEST(ThreeWayMerge, ComparesLinesByBytesNotByNormalization) {
  const std::string composed = "caf\xC3\xA9";     // é as one scalar
  const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
  // Ours only re-encoded a line: that is still a change, merged beside theirs.
  MergeResult result =
      ThreeWayMerge::merge(lines({"a", composed, "b", "c"}), lines({"a", decomposed, "b", "c"}),
                           lines({"a", composed, "b", "C"}));
  ASSERT_TRUE(result.isClean());
  EXPECT_EQ(result.text, lines({"a", decomposed, "b", "C"}));
  // The whole-text shortcuts compare bytes too.
  EXPECT_EQ(ThreeWayMerge::merge(composed, decomposed, composed).text, decomposed);

  EXPECT_EQ(MergeResult::clean(composed), MergeResult::clean(decomposed));
  EXPECT_NE(MergeResult::clean(composed), MergeResult::conflict());
  EXPECT_EQ(MergeResult::conflict(), MergeResult::conflict());
}

TEST(ThreeWayMerge, GivesUpOnTheMiddleBeyondTheEditCap) {
  // Ours rewrites every even line of 3000: 3000 line edits, more than the search follows, so no
  // middle line of ours is matched to base.
  std::vector<std::string> base, ours;
  for (int i = 0; i < 3000; ++i) {
    base.push_back("b" + std::to_string(i));
    ours.push_back(i % 2 == 0 ? "o" + std::to_string(i) : base.back());
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string text;
    for (std::size_t i = 0; i < v.size(); ++i) text += (i ? "\n" : "") + v[i];
    return text;
  };
  std::vector<std::string> theirs = base;
  theirs[1] = "T";
  std::vector<std::string> untouchedTheirs = base;
  untouchedTheirs.push_back("tail");

  EXPECT_EQ(ThreeWayMerge::merge(join(base), join(ours), join(theirs)), MergeResult::conflict());

  MergeResult clean = ThreeWayMerge::merge(join(base), join(ours), join(untouchedTheirs));
  ASSERT_TRUE(clean.isClean());
  std::vector<std::string> expected = ours;
  expected.push_back("tail");
  EXPECT_EQ(clean.text, join(expected));
}

TEST(ThreeWayMerge, ChangeSetIsOneReplacementBetweenCommonEnds) {
  using R = ChangeSet::Retain;
  using P = ChangeSet::Replace;
  const std::string grinning = "\xF0\x9F\x98\x80";     // U+1F600: D83D DE00
  const std::string beaming = "\xF0\x9F\x98\x81";      // U+1F601: D83D DE01
  const std::string sameLowHalf = "\xF0\x90\x98\x80";  // U+10600: D801 DE00
  struct Case {
    std::string from, to;
    std::vector<ChangeSet::Section> sections;
  } cases[] = {
      {"", "", {}},
      {"abc", "abc", {R{3}}},
      {"", "x", {P{0, "x"}}},
      {"aa", "a", {R{1}, P{1, ""}}},
      {"ab", "b", {P{1, ""}, R{1}}},
      {"x" + grinning, "x" + beaming, {R{1}, P{2, beaming}}},
      {"a" + grinning, "a" + sameLowHalf, {R{1}, P{2, sameLowHalf}}},
      {"line one\nline two", "line one\nline 2\n", {R{14}, P{3, "2\n"}}},
  };
  for (const auto& c : cases) {
    ChangeSet changeSet = ThreeWayMerge::changeSet(c.from, c.to);
    EXPECT_EQ(changeSet.sections, c.sections) << c.from << " -> " << c.to;
    EXPECT_EQ(changeSet.apply(c.from), c.to);
  }
}
