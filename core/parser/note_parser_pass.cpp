// The per-line collection and the block pass over a whole note.
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "foundation/canonical_key.h"
#include "foundation/utf8.h"
#include "parser/note_parser.h"

namespace kivo {

namespace {

// Both limits count characters as a reader sees them, which may consist of several scalars, and
// not bytes.
constexpr std::size_t kPreviewCharacters = 300;
constexpr std::size_t kTitleCharacters = 500;

// Counts every byte that is not a continuation byte (10xxxxxx), so the two bytes of "é" count
// once.
std::size_t scalarCount(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char b : utf8)
    if ((b & 0xC0) != 0x80) ++count;
  return count;
}

bool hasNonWhitespace(std::u32string_view s) {
  return std::any_of(s.begin(), s.end(), [](char32_t c) { return !isWhitespaceScalar(c); });
}

// ASCII characters whose absence from a line lets the block pass skip a check.
enum LineMark : std::uint8_t {
  // Each mark is a bit of its own, so one byte per line can record any combination.
  kHash = 1,
  kLess = 2,
  kBacktick = 4,
  kTilde = 8,
  kDollar = 16,
  kBracket = 32,
};

constexpr std::pair<char, std::uint8_t> kMarks[] = {
    {'#', kHash}, {'<', kLess}, {'`', kBacktick}, {'~', kTilde}, {'$', kDollar}, {']', kBracket},
};

// The marks of `needs`, or none when one of its characters is not tracked.
std::uint8_t marksOf(std::string_view needs) {
  // Zero tells the caller not to prefilter by marks. For "]#" the result is 32 | 1 = 33, and a
  // line with either character passes.
  std::uint8_t marks = 0;
  for (const char c : needs) {
    const auto* found = std::find_if(std::begin(kMarks), std::end(kMarks),
                                     [c](const auto& mark) { return mark.first == c; });
    // Skipping just the unknown character would be wrong: lines that hold only that one would then
    // be dropped unread.
    if (found == std::end(kMarks)) return 0;
    marks |= found->second;
  }
  return marks;
}

// The first `c` of the bytes at or after `from`, or npos.
std::size_t findByte(std::string_view text, char c, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const void* found = memchr(text.data() + from, c, text.size() - from);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
               : std::string_view::npos;
}

// Unaliased, so that the copy is vectorised.
void widenAscii(const unsigned char* __restrict bytes, std::size_t count,
                char32_t* __restrict scalars) {
  for (std::size_t k = 0; k < count; ++k) scalars[k] = bytes[k];
}

// Lines of a text as views into one decoded buffer (a leading byte order mark dropped), each
// with the marks of the characters it holds.
struct SplitLines {
  // The views in lines point into this buffer, so it must live as long as they do and must not be
  // reallocated.
  std::unique_ptr<char32_t[]> scalars;
  std::vector<std::u32string_view> lines;
  std::vector<std::uint8_t> marks;

  explicit SplitLines(std::string_view text) {
    // No sequence of several bytes holds a line feed, so each line's bytes decode on their own
    // as they do within the whole text; never more scalars than bytes.
    scalars.reset(new char32_t[text.size() + 1]);
    char32_t* const data = scalars.get();
    std::vector<std::size_t> byteStarts;
    std::size_t count = 0;
    const std::size_t n = text.size();
    // Each turn handles one line and ends at the last one, which has no line feed. An empty text
    // therefore gives one empty line, and a text that ends in a line feed gives an empty last
    // line.
    for (std::size_t pos = 0;;) {
      const std::size_t feed = findByte(text, '\n', pos);
      const std::size_t lineEnd = feed == std::string_view::npos ? n : feed;
      byteStarts.push_back(pos);
      std::size_t start = count;
      while (pos < lineEnd) {
        // Runs of ASCII are widened in bulk, and only the scalar that stops a run goes through the
        // decoder.
        const std::size_t run = detail::asciiRun(text, pos, lineEnd - pos);
        widenAscii(reinterpret_cast<const unsigned char*>(text.data()) + pos, run, data + count);
        count += run;
        pos += run;
        if (pos >= lineEnd) break;
        const detail::Utf8Scalar scalar = detail::decodeUtf8(text, pos);
        data[count++] = scalar.value;
        pos += scalar.length;
      }
      // lines is still empty only for the first line, so U+FEFF anywhere else stays content. The
      // scalar remains in the buffer, and the view just starts after it.
      if (lines.empty() && count > 0 && data[0] == 0xFEFF) start = 1;
      std::size_t end = count;
      // Drops the carriage return of a CRLF ending. The start check keeps an empty line from
      // reading the scalar before it.
      if (end > start && data[end - 1] == U'\r') --end;
      lines.emplace_back(data + start, end - start);
      if (feed == std::string_view::npos) break;
      // The line feed takes a place in the buffer but lies outside every view.
      data[count++] = U'\n';
      ++pos;
    }
    // An ASCII byte is its own scalar and no longer sequence decodes to one, so the bytes give
    // each line's marks.
    marks.assign(lines.size(), 0);
    for (const auto& [character, mark] : kMarks) {
      std::size_t line = 0;
      for (std::size_t at = findByte(text, character, 0); at != std::string_view::npos;) {
        line = static_cast<std::size_t>(
            std::upper_bound(byteStarts.begin() + line, byteStarts.end(), at) - byteStarts.begin() -
            1);
        marks[line] |= mark;
        // The rest of this line has nothing more to say about this character.
        at = line + 1 < byteStarts.size() ? findByte(text, character, byteStarts[line + 1])
                                          : std::string_view::npos;
      }
    }
  }
};

// Start of the last "-->" of the bytes, or npos.
std::size_t lastCommentCloser(std::string_view text) {
  // Searches backwards for ">" and then checks the two bytes before it, which is why index 2 is
  // the earliest candidate. In "a-->b" the hit is at 3 and the result is 1. A ">" without dashes
  // shortens the range and the search goes on.
  for (std::size_t end = text.size(); end >= 3;) {
    const void* found = memrchr(text.data() + 2, '>', end - 2);
    if (!found) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (text[at - 1] == '-' && text[at - 2] == '-') return at - 2;
    end = at;
  }
  return std::string_view::npos;
}

// Returns the index of the first line after the closing "---": for "---", "a", "---", "text" it is
// 3. Without a closing line there is no front matter, and the opening "---" is read as ordinary
// text.
std::optional<std::size_t> frontMatterEndOf(const std::vector<std::u32string_view>& lines) {
  if (lines.size() < 2 || !NoteParser::trimmedEquals(lines[0], U"---")) return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (NoteParser::trimmedEquals(lines[i], U"---")) return i + 1;
  return std::nullopt;
}

}  // namespace

// Copies each line, because the views would dangle once split is destroyed.
std::vector<std::u32string> NoteParser::lines(std::string_view text) {
  const SplitLines split(text);
  return std::vector<std::u32string>(split.lines.begin(), split.lines.end());
}

std::optional<std::size_t> NoteParser::frontMatterEnd(const std::vector<std::u32string>& lines) {
  return frontMatterEndOf(std::vector<std::u32string_view>(lines.begin(), lines.end()));
}

// The temporary SplitLines lives until the whole expression is evaluated, and only a number leaves
// it. 0 means no front matter.
std::size_t NoteParser::frontMatterLineCount(std::string_view text) {
  return frontMatterEndOf(SplitLines(text).lines).value_or(0);
}

// Trimming comes first, so that leading whitespace does not use up the character limit.
std::string NoteParser::clippedTitle(std::string_view text) {
  return characterPrefix(trimWhitespace(text), kTitleCharacters);
}

void NoteParser::Builder::countTodo(std::optional<TaskState> task, int line) {
  if (!task) return;
  if (*task == TaskState::done) {
    ++doneTodos;
    todoLines.push_back({line, true});
  } else {
    ++openTodos;
    todoLines.push_back({line, false});
  }
}

// Adds whole pieces, so the subtitle may run past the limit; metadata() makes the exact cut. Once
// previewFull is set, nothing more is added and callers can skip preparing text.
void NoteParser::Builder::appendPreview(std::string_view text) {
  if (text.empty() || previewFull) return;
  if (!subtitle.empty()) {
    subtitle.push_back(' ');
    // The separator counts too, since subtitleScalars_ must stay equal to the scalars in subtitle
    // for the limit checks here and in metadata().
    ++subtitleScalars_;
  }
  subtitle.append(text);
  subtitleScalars_ += scalarCount(text);
  // Characters never outnumber scalars, so the grapheme count is only needed near the limit.
  if (subtitleScalars_ >= kPreviewCharacters && characterCount(subtitle) >= kPreviewCharacters)
    previewFull = true;
}

bool NoteParser::Builder::addLine(std::u32string_view line, int index, bool inComment,
                                  bool commentMayContinue, bool firstLine, bool tableRow) {
  const InlineScan scan = InlineScanner::scan(line, inComment, commentMayContinue);
  // The short path takes only distinct tags and attachments and skips the classification and
  // visible text. It must still return the comment state, as later lines depend on it.
  if (!collectText) {
    for (const TagScanner::Match& match : TagScanner::scan(line, scan.mask, tableRow)) {
      // Tags are the same when their canonical keys match; the first spelling met is kept, in
      // order of appearance.
      if (tagKeys.insert(CanonicalKey::make(match.name)).second) tags.push_back(match.name);
    }
    for (const AttachmentRef& attachment : scan.attachments) {
      if (attachmentNames.insert(attachment.filename).second) attachments.push_back(attachment);
    }
    return scan.endsInComment;
  }

  LineClass lineClass;
  if (inComment) {
    lineClass = {0, trimmedEnd(line), std::nullopt, std::nullopt};
  } else if (tableRow) {
    const std::size_t end = trimmedEnd(line);
    auto shape = NoteParser::tableRow(line);
    // Starting at the row's opening pipe leaves quote and list markers out of the visible text.
    const std::size_t start = shape ? std::min(shape->start, end) : 0;
    // The delimiter row shows nothing.
    if (isSeparatorRow(line, start, end)) {
      lineClass = {end, end, std::nullopt, std::nullopt};
    } else {
      lineClass = {start, end, std::nullopt, std::nullopt};
    }
  } else {
    lineClass = classifyLine(line);
  }

  const std::vector<TagScanner::Match> matches = TagScanner::scan(line, scan.mask, tableRow);
  for (const TagScanner::Match& match : matches)
    tagOccurrences.push_back({index, match.range, match.name});
  for (const TagScanner::Match& match : matches) {
    if (tagKeys.insert(CanonicalKey::make(match.name)).second) tags.push_back(match.name);
  }

  wikiLinks.insert(wikiLinks.end(), scan.wikiLinks.begin(), scan.wikiLinks.end());
  for (const WikiLinkParser::Link& link : scan.wikiLinkSpans)
    wikiLinkOccurrences.push_back({index, link});

  // The three lists describe the same attachments by position; stopping at the shortest keeps
  // every index within all of them.
  const std::size_t attachmentCount = std::min(
      {scan.attachments.size(), scan.attachmentStarts.size(), scan.attachmentDestinations.size()});
  for (std::size_t i = 0; i < attachmentCount; ++i)
    attachmentOccurrences.push_back({index, scan.attachmentStarts[i], scan.attachments[i].filename,
                                     scan.attachmentDestinations[i]});
  for (const AttachmentRef& attachment : scan.attachments) {
    if (attachmentNames.insert(attachment.filename).second) attachments.push_back(attachment);
  }

  if (scan.hasInlineCode) hasInlineCode = true;
  countTodo(lineClass.task, index + 1);

  const std::size_t a = lineClass.contentStart;
  const std::size_t b = lineClass.contentEnd;
  // Runs only on request, as each mode means another walk over the line and many calls need just
  // one or two.
  auto visible = [&](VisibleTextMode mode) {
    return InlineScanner::visibleText(line, a, b, scan, matches, tableRow, mode);
  };

  if (firstLine) title = clippedTitle(visible(VisibleTextMode::plainText));

  if (collectSearch) {
    std::string text = collapseWhitespace(visible(VisibleTextMode::search));
    if (!text.empty()) searchLines.push_back(std::move(text));
  }

  // Computed at most once: the prose lines, the headings and the preview share it.
  std::optional<std::string> prose;
  if (collectProse) {
    prose = collapseWhitespace(visible(VisibleTextMode::prose));
    proseLines.push_back({index, std::u32string(line), proseBlockedMask(scan, matches), *prose});
  }

  // Headings are still collected after the preview is full, so only an ordinary line can skip this
  // step then.
  if (!previewFull || lineClass.headingLevel) {
    if (!prose) prose = collapseWhitespace(visible(VisibleTextMode::prose));
    if (lineClass.headingLevel) {
      if (!prose->empty()) {
        headings.push_back({*lineClass.headingLevel, *prose, index + 1});
      } else {
        // Kept apart in two parallel lists so that headings holds only entries with text.
        // headingOutline merges them back in.
        emptyHeadingLevels.push_back(*lineClass.headingLevel);
        emptyHeadingLines.push_back(index + 1);
      }
    }
    // The first line is already the title and would otherwise be repeated in the preview.
    if (!firstLine) appendPreview(*prose);
  }
  return scan.endsInComment;
}

NoteMetadata NoteParser::Builder::metadata() const {
  NoteMetadata result;
  result.title = title;
  result.subtitle = subtitle;
  // The scalar count is a cheap first test, as a subtitle with no more scalars than the limit
  // cannot have too many characters. 301 scalars may still be 300 characters, in which case the
  // cut equals the subtitle and it stays untouched.
  if (subtitleScalars_ > kPreviewCharacters) {
    std::string cut = characterPrefix(subtitle, kPreviewCharacters);
    if (cut.size() < subtitle.size()) result.subtitle = trimWhitespace(cut);
  }
  result.tags = tags;
  result.openTodos = openTodos;
  result.doneTodos = doneTodos;
  result.wikiLinks = wikiLinks;
  result.headings = headings;
  result.attachments = attachments;
  result.hasCode = hasCode;
  result.hasInlineCode = hasInlineCode;
  // A note with no visible text but with an attachment is not empty.
  result.isEmpty = result.title.empty() && result.subtitle.empty() && attachments.empty();
  return result;
}

namespace {

std::size_t leadingSpaces(std::u32string_view line) {
  std::size_t at = 0;
  while (at < line.size() && line[at] == U' ') ++at;
  return at;
}

// The level a Setext underline gives the line above it: "=" 1, "-" 2, indented three spaces at
// most, blanks after it allowed.
std::optional<int> setextLevel(std::u32string_view line) {
  // The whole line must be one unbroken run: "=== " gives 1 and a single "-" gives 2, while "- -"
  // fails because a mark is left over after the blanks.
  std::size_t at = leadingSpaces(line);
  if (at > 3 || at >= line.size() || (line[at] != U'=' && line[at] != U'-')) return std::nullopt;
  const char32_t mark = line[at];
  while (at < line.size() && line[at] == mark) ++at;
  while (at < line.size() && (line[at] == U' ' || line[at] == U'\t')) ++at;
  if (at != line.size()) return std::nullopt;
  return mark == U'=' ? 1 : 2;
}

// A line of paragraph text, which an underline makes a heading: not blank, not indented as code,
// no heading, list item, quote or underline of its own.
bool isSetextText(std::u32string_view line) {
  const std::size_t at = leadingSpaces(line);
  if (at > 3 || at >= line.size() || line[at] == U'\t') return false;
  // Keeps a line such as "---" from becoming the text of a heading when another "---" follows it.
  if (setextLevel(line)) return false;
  const char32_t first = line[at];
  if (first == U'#' || first == U'>' || first == U'<' || first == U'|') return false;
  // A bullet needs a blank or the line's end after its mark, so "-5 degrees" remains paragraph
  // text.
  const bool spaced = at + 1 < line.size() && (line[at + 1] == U' ' || line[at + 1] == U'\t');
  if ((first == U'-' || first == U'*' || first == U'+') && (spaced || at + 1 == line.size()))
    return false;
  // Digits alone do not make a list item, so "2024 plan" can still be a heading.
  std::size_t digits = at;
  while (digits < line.size() && line[digits] >= U'0' && line[digits] <= U'9') ++digits;
  if (digits > at && digits < line.size() && (line[digits] == U'.' || line[digits] == U')'))
    return false;
  return true;
}

std::u32string_view trimmedSetextText(std::u32string_view line) {
  std::size_t from = leadingSpaces(line);
  std::size_t to = line.size();
  while (to > from && (line[to - 1] == U' ' || line[to - 1] == U'\t')) --to;
  return line.substr(from, to - from);
}

}  // namespace

// Walks the lines once with a small state: an open comment, a fence or math block, an open table
// and a pending closer. The order of the checks is part of the grammar, since the first one that
// claims a line ends its turn. With a filter, rejected lines are left out of most results, so a
// caller may use only the fields its filter cannot affect.
NoteParser::Builder NoteParser::parse(std::string_view text, bool collectSearch, bool collectProse,
                                      const LineFilter& filter, bool collectText,
                                      std::string_view filterNeeds, bool setextHeadings) {
  Builder builder(collectSearch, collectProse);
  builder.collectText = collectText;
  builder.setextHeadings = setextHeadings;
  const SplitLines split(text);
  const std::vector<std::u32string_view>& lines = split.lines;
  const std::vector<std::uint8_t>& marks = split.marks;
  const int count = static_cast<int>(lines.size());
  const std::uint8_t needed = marksOf(filterNeeds);
  const auto accepted = [&](int i) {
    // The mark test is a single byte operation and spares most lines the filter call. When needed
    // is 0 the filter judges every line by itself.
    return !filter || ((needed == 0 || (marks[i] & needed) != 0) && filter(lines[i]));
  };
  const auto isMathDelimiter = [&](int i) {
    return (marks[i] & kDollar) != 0 && trimmedEquals(lines[i], U"$$");
  };

  // ASCII bytes always decode as themselves, so the last "-->" of the bytes is that of the
  // scalars, and the line feeds before it give its line.
  int lastCommentEnd = -1;
  if (const std::size_t at = lastCommentCloser(text); at != std::string_view::npos)
    lastCommentEnd = static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
  // An opening "$$" counts only if another one follows, so the last one is found in advance.
  // Without this a lone "$$" would turn the rest of the note into math.
  int lastMathDelimiter = -1;
  for (int i = count - 1; i >= 0; --i) {
    if (isMathDelimiter(i)) {
      lastMathDelimiter = i;
      break;
    }
  }

  const int start = static_cast<int>(frontMatterEndOf(lines).value_or(0));
  // Front matter is searchable as written and yields nothing else.
  if (start > 0 && collectSearch) {
    for (int i = 1; i < start - 1; ++i)
      if (hasNonWhitespace(lines[i])) builder.searchLines.push_back(encodeUtf8(lines[i]));
  }

  enum class Mode { ordinary, fence, math };
  struct Table {
    std::size_t quoteDepth = 0;
    std::size_t indent = 0;
  };
  struct PendingCloser {
    char32_t character = U'`';
    std::size_t length = 0;
  };
  Mode mode = Mode::ordinary;
  LineLayout fence;
  bool inComment = false;
  // Plain flags beside plain values: GCC misreads optionals of local structs at -O2.
  bool tableOpen = false;
  Table table;
  // Set when a fence in a list item ended by an outdented line, so that its leftover closing line
  // can be recognised later.
  bool hasPending = false;
  PendingCloser pending;

  // Code and math lines feed the search text and the preview only.
  auto blockContent = [&](std::u32string_view content) {
    // Search keeps the content as written, while the preview gets it with whitespace collapsed.
    if (builder.collectSearch && hasNonWhitespace(content))
      builder.searchLines.push_back(encodeUtf8(content));
    if (builder.collectText && !builder.previewFull)
      builder.appendPreview(collapseWhitespace(encodeUtf8(content)));
  };

  for (int i = start; i < count; ++i) {
    const std::u32string_view line = lines[i];
    if (inComment) {
      // i < lastCommentEnd tells the scan whether a "-->" still stands on a later line, so a
      // comment that is never closed does not swallow the rest of the note.
      inComment = builder.addLine(line, i, true, i < lastCommentEnd, false, false);
      tableOpen = false;
      continue;
    }
    // Within math only the closing "$$" matters; fences, tables and comments in it are plain
    // content.
    if (mode == Mode::math) {
      if (isMathDelimiter(i)) {
        mode = Mode::ordinary;
      } else {
        blockContent(line);
      }
      continue;
    }
    if (mode == Mode::fence) {
      const FencedLine verdict = fencedCodeLine(line, fence);
      if (verdict.verdict == FencedLine::Verdict::closes) {
        mode = Mode::ordinary;
        continue;
      }
      if (verdict.verdict == FencedLine::Verdict::content) {
        blockContent(line.substr(std::min(verdict.contentStart, line.size())));
        continue;
      }
      // The line that ended the block is not part of it, so it falls through to the checks below
      // and is read as an ordinary line.
      mode = Mode::ordinary;
      // A fence in a list item ended early: its own closing line must not open a new block.
      if (verdict.verdict == FencedLine::Verdict::outdented) {
        hasPending = true;
        pending = PendingCloser{fence.fenceCharacter, fence.fenceLength};
      }
    }

    bool isRow = false;
    if (tableOpen) {
      if (auto shape = tableRow(line)) {
        // A further row must keep the header's quote depth, be indented at least as far and start
        // no list item of its own. The number of cells is not compared with the header's.
        isRow = shape->quoteDepth == table.quoteDepth && !shape->hasListMarker &&
                shape->indent >= table.indent &&
                tableCellBounds(line, shape->start, shape->end).has_value();
      }
    }
    if (!isRow && i + 1 < count) {
      // Looks one line ahead, as a header is known only by the delimiter row under it. This also
      // runs when an open table rejects the line, so a new table can begin there.
      auto header = tableRow(line);
      auto delimiter = header ? tableRow(lines[i + 1]) : std::nullopt;
      if (header && delimiter && delimiter->quoteDepth == header->quoteDepth &&
          !delimiter->hasListMarker && delimiter->indent >= header->indent) {
        const int cells = separatorCells(lines[i + 1], delimiter->start, delimiter->end);
        if (cells > 0) {
          auto bounds = tableCellBounds(line, header->start, header->end);
          // Bounds outnumber cells by one: "|a|b|" has three, which fits the two cells of "|-|-|".
          if (bounds && static_cast<int>(bounds->size()) - 1 == cells) {
            isRow = true;
            tableOpen = true;
            table = Table{header->quoteDepth, header->indent};
          }
        }
      }
    }
    if (isRow) {
      // Recorded before the filter is asked, so the row numbers are complete either way. The
      // delimiter row arrives on the next turn as a further row of the open table.
      builder.tableRowLines.push_back(i + 1);
      if (accepted(i)) builder.addLine(line, i, false, false, i == start, true);
      inComment = false;
      continue;
    }
    tableOpen = false;

    // Must come before the fence test, since a bare closing line looks just like an opening one.
    // It is used up once; until then the pending closer survives lines that do not match.
    if (hasPending && closingFence(line, 0, pending.character, pending.length)) {
      hasPending = false;
      continue;
    }
    // A fence opens with a backtick or a tilde.
    if (auto layout = (marks[i] & (kBacktick | kTilde)) != 0 ? lineLayout(line) : std::nullopt) {
      mode = Mode::fence;
      fence = *layout;
      builder.hasCode = true;
      // The opening line never reaches addLine, so a task such as "- [ ] ```" has to be counted
      // here.
      builder.countTodo(layout->task, i + 1);
      // The new fence waits for its own closer, and an older pending one could otherwise swallow a
      // later line.
      hasPending = false;
      continue;
    }
    if (i < lastMathDelimiter && isMathDelimiter(i)) {
      mode = Mode::math;
      continue;
    }
    // Stands before the filter, so underlined headings are found even when the filter would reject
    // their text.
    if (builder.setextHeadings && i + 1 < count) {
      if (const std::optional<int> level = setextLevel(lines[i + 1]); level && isSetextText(line)) {
        // Read as the heading it is written as, its underline with it.
        std::u32string heading(static_cast<std::size_t>(*level), U'#');
        heading += U' ';
        heading += trimmedSetextText(line);
        // The positions found in this call refer to the rebuilt heading, not to the line as
        // written; the index is that of the text line.
        inComment = builder.addLine(heading, i, false, i < lastCommentEnd, i == start, false);
        // Skips the underline, which would otherwise be read as a line of its own.
        ++i;
        continue;
      }
    }
    // A skipped line that opens a comment is still read, to keep the comment state right.
    if (filter && !accepted(i) &&
        ((marks[i] & kLess) == 0 || line.find(U"<!--") == std::u32string_view::npos))
      continue;
    inComment = builder.addLine(line, i, false, i < lastCommentEnd, i == start, false);
  }
  return builder;
}

NoteMetadata NoteParser::metadata(std::string_view text) {
  return parse(text, false, false).metadata();
}

// Lines are joined by single line feeds with none at the end. Front matter, code and math are
// included, as parse adds them to searchLines.
std::string NoteParser::searchText(std::string_view text) {
  const Builder builder = parse(text, true, false);
  std::string joined;
  for (std::size_t i = 0; i < builder.searchLines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += builder.searchLines[i];
  }
  return joined;
}

// Lines without "#" can be filtered out because parse handles underlined headings before it asks
// the filter. Text collection must stay on: the short path of addLine returns before any heading
// is recorded.
std::vector<HeadingRef> NoteParser::headings(std::string_view text) {
  return parse(
             text, false, false,
             [](std::u32string_view line) { return line.find(U'#') != std::u32string_view::npos; },
             true, "#", true)
      .headings;
}

std::pair<std::vector<std::string>, std::vector<AttachmentRef>> NoteParser::tagsAndAttachments(
    std::string_view text) {
  // A tag needs a "#" that may open one, an attachment the "](" of a link.
  const bool mayHoldLink = text.find("](") != std::string_view::npos;
  // With no "](" in the text no attachment is possible, so the narrower tag search is enough.
  if (!mayHoldLink) return {tags(text), {}};
  const auto mayHold = [](std::u32string_view line) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
      if (line[i] == U']' && line[i + 1] == U'(') return true;
    return TagScanner::mayHoldTag(line);
  };
  // Each line that can matter holds "]" or "#", which lets the marks reject the others before
  // mayHold runs. The builder is not const, so that its lists can be moved out.
  Builder builder = parse(text, false, false, mayHold, false, "]#");
  return {std::move(builder.tags), std::move(builder.attachments)};
}

std::vector<std::string> NoteParser::tags(std::string_view text) {
  // Asks about the raw text first, which saves splitting and decoding a note without tags.
  if (!TagScanner::mayHoldTag(text)) return {};
  const auto mayHold = [](std::u32string_view line) { return TagScanner::mayHoldTag(line); };
  return parse(text, false, false, mayHold, false, "#").tags;
}

// Adds the empty headings, with empty text, to the others. They come from separate lists, so
// sorting by line restores the order of the note.
std::vector<HeadingRef> NoteParser::headingOutline(std::string_view text) {
  const Builder builder = parse(text, false, false);
  std::vector<HeadingRef> outline = builder.headings;
  for (std::size_t i = 0; i < builder.emptyHeadingLevels.size(); ++i)
    outline.push_back({builder.emptyHeadingLevels[i], "", builder.emptyHeadingLines[i]});
  std::stable_sort(outline.begin(), outline.end(),
                   [](const HeadingRef& a, const HeadingRef& b) { return a.line < b.line; });
  return outline;
}

// The numbers are 1-based and include the header and the delimiter row.
std::vector<int> NoteParser::tableRowLines(std::string_view text) {
  return parse(text, false, false).tableRowLines;
}

}  // namespace kivo
