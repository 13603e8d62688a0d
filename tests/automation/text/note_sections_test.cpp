#include "automation/text/note_sections.h"

#include <gtest/gtest.h>

#include "automation/base/automation_error.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using Target = NoteSections::Target;
using test::errorOf;

// Nine lines: a lead, "# A" with two "## B", "# C" with one "## B".
const std::string kExample = "Intro line\n# A\ntext a\n## B\nb1\n## B\nb2\n# C\n## B\n";

Target resolved(const NoteSections& tree, std::string_view address) {
  return tree.resolve(SectionAddress::parse(address));
}

std::optional<AutomationError> resolveError(const NoteSections& tree, std::string_view address) {
  return errorOf<AutomationError>([&] { resolved(tree, address); });
}

TEST(NoteSections, BuildsTheTreeOfTheWorkedExample) {
  const NoteSections tree = NoteSections::parse(kExample);
  ASSERT_EQ(kExample.size(), 47u);
  EXPECT_EQ(tree.lead, (ByteRange{0, 11}));
  struct Row {
    std::string key;
    int level;
    ByteRange range;
    std::size_t headingEnd;
    std::optional<std::size_t> parent;
    std::vector<std::size_t> children;
    std::optional<ByteRange> preamble;
    std::string address;
  };
  const std::vector<Row> rows = {
      {"# A", 1, {11, 38}, 15, std::nullopt, {1, 2}, ByteRange{15, 22}, "# A"},
      {"## B", 2, {22, 30}, 27, 0, {}, std::nullopt, "## B\n1"},
      {"## B", 2, {30, 38}, 35, 0, {}, std::nullopt, "## B\n2"},
      {"# C", 1, {38, 47}, 42, std::nullopt, {4}, std::nullopt, "# C"},
      {"## B", 2, {42, 47}, 47, 3, {}, std::nullopt, "# C\n## B"},
  };
  ASSERT_EQ(tree.sections.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const NoteSections::Section& s = tree.sections[i];
    EXPECT_EQ(s.key, rows[i].key) << i;
    EXPECT_EQ(s.level, rows[i].level) << i;
    EXPECT_EQ(s.range, rows[i].range) << i;
    EXPECT_EQ(s.headingEnd, rows[i].headingEnd) << i;
    EXPECT_EQ(s.parent, rows[i].parent) << i;
    EXPECT_EQ(s.children, rows[i].children) << i;
    EXPECT_EQ(s.preamble, rows[i].preamble) << i;
    EXPECT_EQ(s.address, rows[i].address) << i;
    // Every canonical address resolves back to its own section.
    EXPECT_EQ(resolved(tree, s.address), Target::section(i)) << i;
  }
}

TEST(NoteSections, OutlineOfTheWholeNoteAndOfOneSection) {
  const NoteSections tree = NoteSections::parse(kExample);
  const std::vector<OutlineEntry> all = {
      {"preamble", 0, 11}, {"# A", 11, 27}, {"# A\npreamble", 15, 7}, {"## B\n1", 22, 8},
      {"## B\n2", 30, 8},  {"# C", 38, 9},  {"# C\n## B", 42, 5},
  };
  EXPECT_EQ(tree.outline(), all);
  EXPECT_EQ(tree.outline(Target::section(0)),
            std::vector<OutlineEntry>(all.begin() + 1, all.begin() + 5));
  EXPECT_EQ(tree.outline(Target::lead()), std::vector<OutlineEntry>{all[0]});
  EXPECT_EQ(tree.outline(Target::preambleOf(0)), std::vector<OutlineEntry>{all[2]});
}

TEST(NoteSections, ResolvesAddresses) {
  const NoteSections tree = NoteSections::parse(kExample);
  struct Case {
    std::string address;
    Target target;
    ByteRange range;
  };
  const Case cases[] = {
      {"# A\n## B\n2", Target::section(2), {30, 38}},
      {"## B\n3", Target::section(4), {42, 47}},
      {"## B\n02", Target::section(2), {30, 38}},
      {"# A\npreamble", Target::preambleOf(0), {15, 22}},
      {"preamble", Target::lead(), {0, 11}},
      {"#  A", Target::section(0), {11, 38}},
      {"\n  # A  \n\n", Target::section(0), {11, 38}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolved(tree, c.address), c.target) << c.address;
    EXPECT_EQ(tree.targetRange(c.target), c.range) << c.address;
  }
}

TEST(NoteSections, RefusesAddressesThatMatchNothing) {
  const NoteSections tree = NoteSections::parse(kExample);
  for (const char* address :
       {"## B\n4", "# C\npreamble", "# a", "A", "# A\n# C", "## B\n0", "preamble\npreamble"}) {
    const auto error = resolveError(tree, address);
    ASSERT_TRUE(error) << address;
    EXPECT_EQ(error->code(), ErrorCode::notFound) << address;
    EXPECT_STREQ(error->what(), "No section matched the address.");
  }
}

TEST(NoteSections, AmbiguousAddressesListTheirCandidates) {
  const NoteSections tree = NoteSections::parse(kExample);
  const auto error = resolveError(tree, "## B");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::ambiguous);
  EXPECT_STREQ(error->what(),
               "3 sections match that address; repeat the call with one of the candidates.");
  EXPECT_EQ(error->details()->compactText(false),
            R"({"candidates":[{"address":"## B\n1","offset":22,"length":8,"snippet":"b1\n"},)"
            R"({"address":"## B\n2","offset":30,"length":8,"snippet":"b2\n"},)"
            R"({"address":"# C\n## B","offset":42,"length":5,"snippet":""}]})");
  const auto two = resolveError(tree, "# A\n## B");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->code(), ErrorCode::ambiguous);
  EXPECT_EQ(two->details()->member("candidates")->arrayValue()->size(), 2u);
}

TEST(NoteSections, EntryContainingAnOffset) {
  const NoteSections tree = NoteSections::parse(kExample);
  EXPECT_EQ(tree.entryContaining(5), (OutlineEntry{"preamble", 0, 11}));
  EXPECT_EQ(tree.entryContaining(16), (OutlineEntry{"# A\npreamble", 15, 7}));
  EXPECT_EQ(tree.entryContaining(23), (OutlineEntry{"## B\n1", 22, 8}));
  EXPECT_EQ(tree.entryContaining(46), (OutlineEntry{"# C\n## B", 42, 5}));
  EXPECT_EQ(tree.entryContaining(47), std::nullopt);
}

TEST(NoteSections, TextWithoutHeadingsHasNoOutlineAndNoAddress) {
  const NoteSections tree = NoteSections::parse("just text\nmore\n");
  EXPECT_TRUE(tree.outline().empty());
  EXPECT_EQ(tree.lead, std::nullopt);
  for (const char* address : {"preamble", "# A", "just text"}) {
    const auto error = resolveError(tree, address);
    ASSERT_TRUE(error) << address;
    EXPECT_EQ(error->code(), ErrorCode::notFound) << address;
  }
}

TEST(NoteSections, HeadingLinesKeepNoCarriageReturnOrByteOrderMark) {
  const NoteSections crlf = NoteSections::parse("# Title \r\nbody\r\n##   Set  up\r\n");
  ASSERT_EQ(crlf.sections.size(), 2u);
  EXPECT_EQ(crlf.sections[0].headingLine, "# Title ");
  EXPECT_EQ(crlf.sections[0].key, "# Title");
  EXPECT_EQ(crlf.sections[0].headingEnd, 10u);
  EXPECT_EQ(crlf.sections[1].key, "## Set up");

  const NoteSections bom = NoteSections::parse("\xEF\xBB\xBF# Title\nbody\n");
  ASSERT_EQ(bom.sections.size(), 1u);
  EXPECT_EQ(bom.sections[0].range.lower, 0u);
  EXPECT_EQ(bom.sections[0].headingLine, "# Title");
  EXPECT_EQ(bom.sections[0].key, "# Title");
  EXPECT_EQ(bom.lead, std::nullopt);
  EXPECT_EQ(resolved(bom, "# Title"), Target::section(0));
}

TEST(NoteSections, SkippedLevelsNestAndALaterHeadingCloses) {
  const NoteSections tree = NoteSections::parse("# One\n### Deep\nx\n## Two\ny\n");
  ASSERT_EQ(tree.sections.size(), 3u);
  EXPECT_EQ(tree.sections[1].parent, 0u);
  EXPECT_EQ(tree.sections[1].range, (ByteRange{6, 17}));
  EXPECT_EQ(tree.sections[2].parent, 0u);
  EXPECT_EQ(tree.sections[0].children, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(tree.sections[0].range, (ByteRange{0, 26}));
}

TEST(NoteSections, PreamblesSnippetsAndTheLastLine) {
  const NoteSections direct = NoteSections::parse("# A\n## B\n");
  EXPECT_EQ(direct.sections[0].preamble, std::nullopt);
  const NoteSections blank = NoteSections::parse("# A\n\n## B");
  EXPECT_EQ(blank.sections[0].preamble, (ByteRange{4, 5}));
  EXPECT_EQ(blank.sections[1].headingEnd, 9u);
  EXPECT_EQ(blank.snippet(1), "");
  // A heading in a fenced block is no section.
  EXPECT_EQ(NoteSections::parse("```\n# no\n```\n").sections.size(), 0u);
  const std::string body(70, 'x');
  const NoteSections longer = NoteSections::parse("# A\n \t\n\xC3\xA9" + body);
  EXPECT_EQ(longer.snippet(0), "\xC3\xA9" + body.substr(0, 59));
}

TEST(SectionAddress, Parse) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::optional<std::int64_t> index;
    bool preamble;
  };
  const Case cases[] = {
      {"## B\n2", {"## B"}, 2, false},
      {"## B\n2\npreamble", {"## B"}, 2, true},
      {"preamble", {"preamble"}, std::nullopt, false},
      {"7", {"7"}, std::nullopt, false},
      {"## B\n0", {"## B", "0"}, std::nullopt, false},
      {"## B\n+2", {"## B", "+2"}, std::nullopt, false},
      {"## B\n99999999999999999999", {"## B", "99999999999999999999"}, std::nullopt, false},
      {"## A\r\n## B", {"## A ## B"}, std::nullopt, false},
      {"  #   A \n\n ## B ", {"# A", "## B"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const SectionAddress address = SectionAddress::parse(c.text);
    EXPECT_EQ(address.lines, c.lines) << c.text;
    EXPECT_EQ(address.index, c.index) << c.text;
    EXPECT_EQ(address.preamble, c.preamble) << c.text;
  }
  for (const char* empty : {"", " \n\t\n", "\n"}) {
    const auto error = errorOf<AutomationError>([&] { SectionAddress::parse(empty); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ErrorCode::usage);
    EXPECT_STREQ(error->what(), "Address must not be empty");
  }
}

}  // namespace
}  // namespace kivo
