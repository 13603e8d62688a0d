// Lines, front matter and the single-line recognisers.
#include <algorithm>

#include "foundation/ascii.h"
#include "parser/note_parser.h"

namespace kivo {

namespace {

// Only space and tab count here, a narrower set than isWhitespaceScalar, which the trimming
// helpers use at line ends.
bool isBlank(char32_t c) { return c == U' ' || c == U'\t'; }

// Returns end when only blanks remain, so a caller must compare the result with end before it
// indexes the line.
std::size_t skipBlanks(std::u32string_view s, std::size_t p, std::size_t end) {
  while (p < end && isBlank(s[p])) ++p;
  return p;
}

}  // namespace

// A line of only whitespace trims to the empty view. The second loop stops at a, so b - a cannot
// wrap below zero.
bool NoteParser::trimmedEquals(std::u32string_view line, std::u32string_view literal) {
  std::size_t a = 0;
  std::size_t b = line.size();
  while (a < b && isWhitespaceScalar(line[a])) ++a;
  while (b > a && isWhitespaceScalar(line[b - 1])) --b;
  return line.substr(a, b - a) == literal;
}

// The result is an exclusive end, 0 for a line of only whitespace. The recognisers below take it
// as their end so that trailing whitespace never reads as content.
std::size_t NoteParser::trimmedEnd(std::u32string_view line) {
  std::size_t end = line.size();
  while (end > 0 && isWhitespaceScalar(line[end - 1])) --end;
  return end;
}

// Each turn takes optional blanks, one ">" and at most one blank after it. Further blanks stay
// beyond position, so that callers can measure them as indentation. For "> > a" the depth is 2 and
// the position 4.
NoteParser::QuotePrefix NoteParser::quotePrefix(std::u32string_view s) {
  QuotePrefix result;
  std::size_t p = 0;
  while (true) {
    const std::size_t q = skipBlanks(s, p, s.size());
    if (q >= s.size() || s[q] != U'>') break;
    ++result.depth;
    p = q + 1;
    if (p < s.size() && isBlank(s[p])) ++p;
    result.position = p;
  }
  return result;
}

// Steps exactly as quotePrefix does but stops after count markers, so a further ">" inside quoted
// code stays content. A count of 0 gives position 0, and a missing marker gives nullopt.
std::optional<std::size_t> NoteParser::skipQuoteMarkers(std::u32string_view s, std::size_t count) {
  std::size_t p = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t q = skipBlanks(s, p, s.size());
    if (q >= s.size() || s[q] != U'>') return std::nullopt;
    p = q + 1;
    if (p < s.size() && isBlank(s[p])) ++p;
  }
  return p;
}

// Gives the position of the item's content, which equals end for a marker standing alone. "- a"
// from 0 gives 2, while "-a" is no item because a blank or the end must follow the marker.
std::optional<std::size_t> NoteParser::bulletMarker(std::u32string_view s, std::size_t from,
                                                    std::size_t end) {
  if (from >= end) return std::nullopt;
  const char32_t c = s[from];
  if (c != U'*' && c != U'+' && c != U'-') return std::nullopt;
  if (from + 1 < end && !isBlank(s[from + 1])) return std::nullopt;
  return skipBlanks(s, from + 1, end);
}

std::optional<std::size_t> NoteParser::orderedMarker(std::u32string_view s, std::size_t from,
                                                     std::size_t end) {
  std::size_t p = from;
  while (p < end && isAsciiDigit(s[p])) ++p;
  const std::size_t digits = p - from;
  // The p >= end test also protects the read of s[p] below: digits that run to the end have no
  // delimiter. "12. x" has two digits, its point at 2 and its content at 4.
  if (digits < 1 || digits > 9 || p >= end) return std::nullopt;
  if (s[p] != U'.' && s[p] != U')') return std::nullopt;
  ++p;
  if (p < end && !isBlank(s[p])) return std::nullopt;
  return skipBlanks(s, p, end);
}

// Expects from to be where bulletMarker left off. "[x] milk" is done with its text at 4, while
// "[x](url)" is a link and no task, since a blank or the end must follow the bracket.
std::optional<NoteParser::TaskMarker> NoteParser::taskMarker(std::u32string_view s,
                                                             std::size_t from, std::size_t end) {
  if (from + 3 > end || s[from] != U'[' || s[from + 2] != U']') return std::nullopt;
  const char32_t box = s[from + 1];
  if (box != U' ' && box != U'x' && box != U'X') return std::nullopt;
  if (from + 3 < end && !isBlank(s[from + 3])) return std::nullopt;
  return TaskMarker{box != U' ', skipBlanks(s, from + 3, end)};
}

// A tab adds a flat 4 wherever it stands, so a space and a tab make 5. Every other character adds
// 1, list markers included, which lets callers measure the indent of an item's content.
std::size_t NoteParser::columnWidth(std::u32string_view s, std::size_t from, std::size_t to) {
  std::size_t width = 0;
  for (std::size_t i = from; i < to && i < s.size(); ++i) width += s[i] == U'\t' ? 4 : 1;
  return width;
}

// Blanks may stand between the marks, so "- - -" counts three and qualifies, while "--" does not.
// A mark of another kind ends the test at once.
bool NoteParser::isThematicBreak(std::u32string_view s, std::size_t from, std::size_t end) {
  if (from >= end) return false;
  const char32_t c = s[from];
  if (c != U'*' && c != U'-' && c != U'_') return false;
  std::size_t count = 0;
  for (std::size_t i = from; i < end; ++i) {
    if (s[i] == c) {
      ++count;
    } else if (!isBlank(s[i])) {
      return false;
    }
  }
  return count >= 3;
}

// Returns from unchanged when there is no marker, so the caller can assign the result without a
// test. For "[!NOTE] Hi" the letters end at 6 and the text starts at 8.
std::size_t NoteParser::skipCalloutMarker(std::u32string_view s, std::size_t from,
                                          std::size_t end) {
  if (from + 3 > end || s[from] != U'[' || s[from + 1] != U'!') return from;
  std::size_t p = from + 2;
  while (p < end && isAsciiLetter(s[p])) ++p;
  if (p == from + 2 || p >= end || s[p] != U']') return from;
  return skipBlanks(s, p + 1, end);
}

// Gives the level and the content without a closing run of "#". In "## Title ##" the content
// starts at 3, the closing run at 9, and dropping the blank before it ends the content at 8.
std::optional<NoteParser::AtxHeading> NoteParser::atxHeading(std::u32string_view s,
                                                             std::size_t from, std::size_t end) {
  std::size_t p = from;
  while (p < end && s[p] == U'#') ++p;
  const std::size_t level = p - from;
  if (level < 1 || level > 6) return std::nullopt;
  if (p < end && !isBlank(s[p])) return std::nullopt;
  const std::size_t contentStart = skipBlanks(s, p, end);
  std::size_t contentEnd = end;
  std::size_t run = contentEnd;
  while (run > contentStart && s[run - 1] == U'#') --run;
  if (run < contentEnd) {
    // Only "#" characters follow the opening marker, as in "# ##", so the heading is empty.
    // Otherwise a blank must stand before the run: "# C#" keeps its last character.
    if (run == contentStart) {
      contentEnd = contentStart;
    } else if (isBlank(s[run - 1])) {
      contentEnd = run;
      while (contentEnd > contentStart && isBlank(s[contentEnd - 1])) --contentEnd;
    }
  }
  return AtxHeading{static_cast<int>(level), contentStart, contentEnd};
}

// Finds the part of a line that is shown, with the heading level or task state it carries. The
// markers are peeled from the outside in: quote, callout, then heading or list, then task box.
NoteParser::LineClass NoteParser::classifyLine(std::u32string_view s) {
  const std::size_t end = trimmedEnd(s);
  std::size_t start = 0;
  bool indented = false;
  if (end > 0) {
    start = skipBlanks(s, 0, end);
    // More than three columns of indentation only withholds the heading level further down. The
    // markers are still stripped from the shown text.
    indented = columnWidth(s, 0, start) > 3;
  }
  // Must come before the bullet test, which would read "- - -" as an item holding "- -". The empty
  // range end to end makes the line show nothing.
  if (isThematicBreak(s, start, end)) return LineClass{end, end, std::nullopt, std::nullopt};
  bool quoted = false;
  while (start < end && s[start] == U'>') {
    quoted = true;
    start = skipBlanks(s, start + 1, end);
  }
  if (quoted) start = skipCalloutMarker(s, start, end);
  if (auto heading = atxHeading(s, start, end)) {
    LineClass result{heading->contentStart, heading->contentEnd, std::nullopt, std::nullopt};
    // A heading inside a quote loses its "#" marks in the text but is not reported as a heading of
    // the note.
    if (!quoted && !indented) result.headingLevel = heading->level;
    return result;
  }
  if (auto bullet = bulletMarker(s, start, end)) {
    if (auto task = taskMarker(s, *bullet, end))
      return LineClass{task->position, end, std::nullopt,
                       task->done ? TaskState::done : TaskState::open};
    return LineClass{*bullet, end, std::nullopt, std::nullopt};
  }
  if (auto ordered = orderedMarker(s, start, end))
    return LineClass{*ordered, end, std::nullopt, std::nullopt};
  return LineClass{start, end, std::nullopt, std::nullopt};
}

// Returns a layout only for a line that opens a code fence, perhaps behind quote markers, one list
// marker and a task box. Any other line gives nullopt, even if it is quoted or a list item.
std::optional<NoteParser::LineLayout> NoteParser::lineLayout(std::u32string_view s) {
  const QuotePrefix quote = quotePrefix(s);
  const std::size_t end = trimmedEnd(s);
  // quotePrefix looks at the untrimmed line and may step past the trimmed end: for "> " its
  // position is 2 while end is 1.
  const std::size_t q = std::min(quote.position, end);
  const std::size_t p = skipBlanks(s, q, end);
  LineLayout layout;
  layout.quoteDepth = quote.depth;
  std::size_t at = p;
  if (auto bullet = bulletMarker(s, p, end)) {
    // Measured from the end of the quote prefix, marker included, so a fence in "- ```" has a
    // content indent of 2. fencedCodeLine measures later lines from the same point.
    layout.contentIndent = columnWidth(s, q, *bullet);
    layout.inListItem = true;
    at = *bullet;
    if (auto task = taskMarker(s, *bullet, end)) {
      layout.task = task->done ? TaskState::done : TaskState::open;
      at = task->position;
    }
  } else if (auto ordered = orderedMarker(s, p, end)) {
    layout.contentIndent = columnWidth(s, q, *ordered);
    layout.inListItem = true;
    at = *ordered;
  }
  if (at >= end) return std::nullopt;
  const char32_t c = s[at];
  if (c != U'`' && c != U'~') return std::nullopt;
  std::size_t run = at;
  while (run < end && s[run] == c) ++run;
  if (run - at < 3) return std::nullopt;
  // The info string of a backtick fence may not hold a backtick.
  if (c == U'`' && s.find(U'`', run) != std::u32string_view::npos) return std::nullopt;
  layout.fenceCharacter = c;
  // Kept because the closing run must be at least this long, which lets a longer fence hold
  // shorter ones as content.
  layout.fenceLength = run - at;
  return layout;
}

// Judges one line against the open fence. The closing test comes before the indent test, so a
// closing fence indented less than the item still closes its block. Content starts right after the
// quote markers and thus keeps its own indentation.
NoteParser::FencedLine NoteParser::fencedCodeLine(std::u32string_view s, const LineLayout& fence) {
  const auto r = skipQuoteMarkers(s, fence.quoteDepth);
  // Fewer quote markers than the opening line had means the quote, and the code block with it, is
  // over.
  if (!r) return FencedLine{FencedLine::Verdict::ends, 0};
  const std::size_t i = skipBlanks(s, *r, s.size());
  const std::size_t indent = columnWidth(s, *r, i);
  bool hasContent = false;
  // Blank lines must not count as outdented, or an empty line within the code of a list item would
  // end the block.
  for (std::size_t k = i; k < s.size() && !hasContent; ++k) hasContent = !isWhitespaceScalar(s[k]);
  if (closingFence(s, i, fence.fenceCharacter, fence.fenceLength))
    return FencedLine{FencedLine::Verdict::closes, 0};
  if (fence.inListItem && hasContent && indent < fence.contentIndent)
    return FencedLine{FencedLine::Verdict::outdented, 0};
  return FencedLine{FencedLine::Verdict::content, *r};
}

bool NoteParser::closingFence(std::u32string_view s, std::size_t from, char32_t fenceCharacter,
                              std::size_t minimumLength) {
  std::size_t p = skipBlanks(s, from, s.size());
  const std::size_t runStart = p;
  while (p < s.size() && s[p] == fenceCharacter) ++p;
  // The second test matters when minimumLength is 0, which would otherwise accept a line without
  // any fence character. Four backticks close a fence of three, but "```cpp" does not, since only
  // whitespace may follow.
  if (p - runStart < minimumLength || p == runStart) return false;
  for (; p < s.size(); ++p)
    if (!isWhitespaceScalar(s[p])) return false;
  return true;
}

// Checks just the outer shape: a pipe at each end, behind optional quote markers and one list
// marker. Whether those pipes really bound cells is left to tableCellBounds.
std::optional<NoteParser::TableRowShape> NoteParser::tableRow(std::u32string_view s) {
  const std::size_t end = trimmedEnd(s);
  if (end <= 1 || s[end - 1] != U'|') return std::nullopt;
  const QuotePrefix quote = quotePrefix(s);
  const std::size_t q = std::min(quote.position, end);
  const std::size_t p = skipBlanks(s, q, end);
  TableRowShape shape;
  shape.quoteDepth = quote.depth;
  shape.start = p;
  if (auto bullet = bulletMarker(s, p, end)) {
    shape.start = *bullet;
    shape.hasListMarker = true;
  } else if (auto ordered = orderedMarker(s, p, end)) {
    shape.start = *ordered;
    shape.hasListMarker = true;
  }
  // The opening and closing pipe must be two different characters, so a lone "|" after a list
  // marker is no row.
  if (shape.start + 1 >= end || s[shape.start] != U'|') return std::nullopt;
  // Includes the width of a list marker, so "- | a |" has indent 2 and the rows below it must be
  // indented at least as far.
  shape.indent = columnWidth(s, q, shape.start);
  shape.end = end;
  return shape;
}

// Collects the pipes that the inline scan leaves unmasked. There is one bound more than there are
// cells: "|a|b|" gives 0, 2 and 4. The whole line is scanned, not just the row, so that the mask
// shares its positions with s.
std::optional<std::vector<std::size_t>> NoteParser::tableCellBounds(std::u32string_view s,
                                                                    std::size_t start,
                                                                    std::size_t end) {
  const InlineScan scan = InlineScanner::scan(s, false, false);
  std::vector<std::size_t> bounds;
  for (std::size_t i = start; i < end && i < s.size(); ++i)
    if (s[i] == U'|' && !scan.mask[i]) bounds.push_back(i);
  // The outer pipes must themselves be bounds; a masked one means the line is no row. The test for
  // end == 0 keeps end - 1 from wrapping.
  if (bounds.empty() || bounds.front() != start || end == 0 || bounds.back() != end - 1)
    return std::nullopt;
  return bounds;
}

// Expects the opening pipe at start. Each turn consumes one cell with its closing pipe, so "| :--
// | --: |" gives 2. A cell without a dash or with other characters gives -1.
int NoteParser::separatorCells(std::u32string_view s, std::size_t start, std::size_t end) {
  std::size_t p = start + 1;
  int cells = 0;
  while (p < end) {
    p = skipBlanks(s, p, end);
    if (p < end && s[p] == U':') ++p;
    const std::size_t dashes = p;
    while (p < end && s[p] == U'-') ++p;
    if (p == dashes) return -1;
    if (p < end && s[p] == U':') ++p;
    p = skipBlanks(s, p, end);
    if (p >= end || s[p] != U'|') return -1;
    ++p;
    ++cells;
  }
  return cells;
}

// Looser than separatorCells: it looks only at which characters occur, not at how the cells are
// built. An empty range is no separator, since a dash is required.
bool NoteParser::isSeparatorRow(std::u32string_view s, std::size_t from, std::size_t to) {
  bool dash = false;
  for (std::size_t i = from; i < to; ++i) {
    const char32_t c = s[i];
    if (c == U'-') {
      dash = true;
    } else if (c != U'\t' && c != U' ' && c != U':' && c != U'|') {
      return false;
    }
  }
  return dash;
}

}  // namespace kivo
