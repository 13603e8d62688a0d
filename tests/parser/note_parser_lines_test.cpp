/*
 * Checks the line-level rules of NoteParser: splitting a note into lines, measuring front matter,
 * and recognising headings, tasks, fences, table rows and quote markers. Nearly all inputs are
 * single lines given as UTF-8 and decoded by u, so expected positions count scalars. The fence
 * tests build on each other: lineLayout describes an opener, and fencedCodeLine judges later lines
 * against it.
 */
#include <gtest/gtest.h>

#include "parser/note_parser.h"

namespace kivo {
namespace {

using TaskState = NoteParser::TaskState;

std::u32string u(const std::string& text) { return decodeScalars(text); }

TEST(NoteParserLines, SplitsAtLineFeedsOnly) {
  using Lines = std::vector<std::u32string>;
  // Even an empty text has one line, so callers get at least one entry here.
  EXPECT_EQ(NoteParser::lines(""), Lines{U""});
  EXPECT_EQ(NoteParser::lines("a\n"), (Lines{U"a", U""}));
  // A carriage return at the end of a line is removed, on the last line too, but one in the middle
  // stays, as the next case shows.
  EXPECT_EQ(NoteParser::lines("a\r\nb\r"), (Lines{U"a", U"b"}));
  EXPECT_EQ(NoteParser::lines("a\rb\nc"), (Lines{U"a\rb", U"c"}));
  EXPECT_EQ(NoteParser::lines("a\u2028b\u2029c\u0085d"), Lines{U"a\u2028b\u2029c\u0085d"});
  // Only a mark at the very start of the text is removed.
  EXPECT_EQ(NoteParser::lines("\uFEFFa\n\uFEFFb"), (Lines{U"a", U"\uFEFFb"}));
}

TEST(NoteParserLines, FrontMatter) {
  // The count includes both delimiter lines: opener, key and closer make 3. Without a closer the
  // result is 0, so the text remains body.
  EXPECT_EQ(NoteParser::frontMatterLineCount("---\nkey: v\n---\nbody"), 3u);
  EXPECT_EQ(NoteParser::frontMatterLineCount(" --- \n---\nbody"), 2u);
  EXPECT_EQ(NoteParser::frontMatterLineCount("---\nno closing"), 0u);
  EXPECT_EQ(NoteParser::frontMatterLineCount("---"), 0u);
  EXPECT_EQ(NoteParser::frontMatterLineCount("a\n---\n---"), 0u);
}

// The start and end enclose the line's content without its markers; a missing level means no
// heading and a missing task means no task.
struct ClassCase {
  const char* line;
  std::size_t start;
  std::size_t end;
  std::optional<int> level;
  std::optional<TaskState> task;
};

TEST(NoteParserLines, ClassifiesLines) {
  // A refused marker can still be skipped: "    # Indented" has no level, yet its content starts
  // at 6, after the "#". Closing hashes are cut only after a space, so "## Title ##" ends at 8 and
  // "## Title#" at 9. A checkbox without a space behind it is ordinary list text, from 2 on. A
  // rule gives an empty range at its end, a blank line one at 0.
  const ClassCase cases[] = {
      {"#Tag", 0, 4, std::nullopt, std::nullopt},
      {"##Tag", 0, 5, std::nullopt, std::nullopt},
      {"#", 1, 1, 1, std::nullopt},
      {"# #", 2, 2, 1, std::nullopt},
      {"####### x", 0, 9, std::nullopt, std::nullopt},
      {"## Title ##", 3, 8, 2, std::nullopt},
      {"## Title#", 3, 9, 2, std::nullopt},
      {"    # Indented", 6, 14, std::nullopt, std::nullopt},
      {"> # Quoted", 4, 10, std::nullopt, std::nullopt},
      {"   # Three spaces", 5, 17, 1, std::nullopt},
      {"- [ ] word", 6, 10, std::nullopt, TaskState::open},
      {"- [x]", 5, 5, std::nullopt, TaskState::done},
      {"* [X] Done", 6, 10, std::nullopt, TaskState::done},
      {"- [ ]word", 2, 9, std::nullopt, std::nullopt},
      {"- [\t] tab", 2, 9, std::nullopt, std::nullopt},
      {"1. [ ] no task", 3, 14, std::nullopt, std::nullopt},
      {"-word", 0, 5, std::nullopt, std::nullopt},
      {"1234567890. ten digits", 0, 22, std::nullopt, std::nullopt},
      {"* * *", 5, 5, std::nullopt, std::nullopt},
      {"- - -", 5, 5, std::nullopt, std::nullopt},
      {"___", 3, 3, std::nullopt, std::nullopt},
      {"> ---", 2, 5, std::nullopt, std::nullopt},
      {"> [!note] Word", 10, 14, std::nullopt, std::nullopt},
      {"> [!] x", 2, 7, std::nullopt, std::nullopt},
      {"[!note] x", 0, 9, std::nullopt, std::nullopt},
      {"  text  ", 2, 6, std::nullopt, std::nullopt},
      {" \t ", 0, 0, std::nullopt, std::nullopt},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(NoteParser::classifyLine(u(c.line)),
              (NoteParser::LineClass{c.start, c.end, c.level, c.task}));
  }
}

TEST(NoteParserLines, FenceOpeners) {
  struct FenceCase {
    const char* line;
    std::optional<NoteParser::LineLayout> layout;
  };
  using L = NoteParser::LineLayout;
  // After the fence character and its length come the quote depth and the width of the list
  // marker. The checkbox does not add to that width: "- [ ] ```" gives 2. Leading spaces alone
  // give 0. A backtick later in the line rules out a backtick fence but not a tilde fence.
  const FenceCase cases[] = {
      {"```swift", L{U'`', 3, 0, 0, std::nullopt, false}},
      {"```a`b", std::nullopt},
      {"~~~~ a`b", L{U'~', 4, 0, 0, std::nullopt, false}},
      {"``", std::nullopt},
      {"- [ ] ```", L{U'`', 3, 0, 2, TaskState::open, true}},
      {"1. ```", L{U'`', 3, 0, 3, std::nullopt, true}},
      {"> ```", L{U'`', 3, 1, 0, std::nullopt, false}},
      {"          ```", L{U'`', 3, 0, 0, std::nullopt, false}},
  };
  for (const FenceCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(NoteParser::lineLayout(u(c.line)), c.layout);
  }
}

TEST(NoteParserLines, FencedLineVerdicts) {
  using V = NoteParser::FencedLine::Verdict;
  // Dereferenced without a check, as each of these inputs must be a valid opener.
  const auto backticks = *NoteParser::lineLayout(u("```"));
  const auto tildes = *NoteParser::lineLayout(u("~~~"));
  const auto listed = *NoteParser::lineLayout(u("- ```"));
  const auto quoted = *NoteParser::lineLayout(u("> ```"));
  struct VerdictCase {
    const char* line;
    NoteParser::LineLayout fence;
    V verdict;
  };
  // A closer uses the opener's character, is at least as long and has nothing but spaces after it.
  // In a list, text left of the content column is outdented, but an empty line stays content. In a
  // quote, a line without ">" ends the code.
  const VerdictCase cases[] = {
      {"````", backticks, V::closes}, {"   ```  ", backticks, V::closes},
      {"```", tildes, V::content},    {"``` word", backticks, V::content},
      {"``", backticks, V::content},  {"text", listed, V::outdented},
      {"  text", listed, V::content}, {"", listed, V::content},
      {"> code", quoted, V::content}, {"code", quoted, V::ends},
      {"> ```", quoted, V::closes},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(NoteParser::fencedCodeLine(u(c.line), c.fence).verdict, c.verdict);
  }
  // Just one space after ">" belongs to the marker; the other two are part of the code.
  EXPECT_EQ(NoteParser::fencedCodeLine(u(">   x"), quoted).contentStart, 2u);
}

TEST(NoteParserLines, TableRows) {
  auto row = NoteParser::tableRow(u("| a | b |"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->start, 0u);
  EXPECT_EQ(row->end, 9u);
  EXPECT_FALSE(row->hasListMarker);

  auto listed = NoteParser::tableRow(u("- | a |"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->hasListMarker);
  // The indent is the width of "- ", so the row's first bar is at 2.
  EXPECT_EQ(listed->indent, 2u);

  // A row needs a bar at both ends, and a single bar cannot be both.
  for (const char* notRow : {"a | b |", "|", "|  ", "| a"})
    EXPECT_FALSE(NoteParser::tableRow(u(notRow))) << notRow;

  const std::u32string escaped = u("| a \\| b | `c|d` |");
  auto bounds = NoteParser::tableCellBounds(escaped, 0, escaped.size());
  ASSERT_TRUE(bounds);
  // Of the five bars, the escaped one and the one inside code do not divide cells; the three left
  // enclose two cells.
  EXPECT_EQ(bounds->size(), 3u);

  // Gives the number of cells, or -1 if the line is no separator. A lone bar gives 0, so 0 and -1
  // must be told apart.
  auto cells = [](const std::string& text) {
    const std::u32string line = u(text);
    return NoteParser::separatorCells(line, 0, NoteParser::trimmedEnd(line));
  };
  EXPECT_EQ(cells("| --- | :-: |"), 2);
  EXPECT_EQ(cells("|---|"), 1);
  EXPECT_EQ(cells("| -a- |"), -1);
  EXPECT_EQ(cells("| --- | --"), -1);
  EXPECT_EQ(cells("|"), 0);
  EXPECT_TRUE(NoteParser::isSeparatorRow(u("| :--: | - |"), 0, 11));
  // Colons only set the alignment; a cell also needs a dash.
  EXPECT_FALSE(NoteParser::isSeparatorRow(u("| :: |"), 0, 6));
}

TEST(NoteParserLines, MarkersAndWidths) {
  const std::u32string quoted = u(" > >x");
  const auto prefix = NoteParser::quotePrefix(quoted);
  EXPECT_EQ(prefix.depth, 2u);
  EXPECT_EQ(prefix.position, 4u);
  // Skipping one marker also takes the space after it, from 0 to 3. Asking for more markers than
  // the line has gives nullopt, and asking for none leaves even the leading space.
  EXPECT_EQ(NoteParser::skipQuoteMarkers(quoted, 1), 3u);
  EXPECT_EQ(NoteParser::skipQuoteMarkers(quoted, 3), std::nullopt);
  EXPECT_EQ(NoteParser::skipQuoteMarkers(quoted, 0), 0u);
  // The tab fills 4 columns and the space adds 1.
  EXPECT_EQ(NoteParser::columnWidth(u("\t a"), 0, 2), 5u);
  EXPECT_TRUE(NoteParser::trimmedEquals(u(" $$\t"), U"$$"));
  // A blank line trims down to 0, which leaves an empty range.
  EXPECT_EQ(NoteParser::trimmedEnd(u("   ")), 0u);
}

}  // namespace
}  // namespace kivo
