#include "export/plain_text_export.h"

#include <vector>

#include "parser/note_parser.h"

namespace kivo {

namespace {

bool isBlank(char32_t c) { return c == U' ' || c == U'\t'; }

std::size_t skipBlanks(std::u32string_view s, std::size_t p, std::size_t end) {
  while (p < end && isBlank(s[p])) ++p;
  return p;
}

std::string visible(std::u32string_view line, std::size_t start, std::size_t end,
                    const InlineScan& scan, const std::vector<TagScanner::Match>& tags) {
  if (start >= end) return {};
  return InlineScanner::visibleText(line, start, end, scan, tags, false,
                                    VisibleTextMode::plainText);
}

// An ordinary line: its prefix as written, then the visible text of its content.
std::string ordinaryLine(std::u32string_view line, const InlineScan& scan,
                         const std::vector<TagScanner::Match>& tags) {
  const NoteParser::LineClass lineClass = NoteParser::classifyLine(line);
  const std::size_t prefix = std::min(
      PlainTextExport::headingPrefixEnd(line).value_or(lineClass.contentStart), line.size());
  std::string out = encodeUtf8(line.substr(0, prefix));
  out += visible(line, lineClass.contentStart, lineClass.contentEnd, scan, tags);
  return out;
}

}  // namespace

std::optional<std::size_t> PlainTextExport::headingPrefixEnd(std::u32string_view line) {
  const std::size_t end = NoteParser::trimmedEnd(line);
  std::size_t start = skipBlanks(line, 0, end);
  if (NoteParser::isThematicBreak(line, start, end)) return std::nullopt;
  bool quoted = false;
  while (start < end && line[start] == U'>') {
    quoted = true;
    start = skipBlanks(line, start + 1, end);
  }
  if (quoted) start = NoteParser::skipCalloutMarker(line, start, end);
  if (!NoteParser::atxHeading(line, start, end)) return std::nullopt;
  return quoted ? start : 0;
}

std::string PlainTextExport::convertLine(std::u32string_view line, bool startsInComment,
                                         bool commentMayContinue, bool tableRow) {
  const InlineScan scan = InlineScanner::scan(line, startsInComment, commentMayContinue);
  const std::vector<TagScanner::Match> tags =
      TagScanner::scan(line, scan.mask, tableRow && !startsInComment);
  if (startsInComment) return visible(line, 0, NoteParser::trimmedEnd(line), scan, tags);
  if (tableRow) {
    if (auto shape = NoteParser::tableRow(line)) {
      if (auto bounds = NoteParser::tableCellBounds(line, shape->start, shape->end)) {
        std::string out = encodeUtf8(line.substr(0, bounds->front()));
        for (std::size_t k = 0; k + 1 < bounds->size(); ++k) {
          std::size_t a = (*bounds)[k] + 1;
          std::size_t b = (*bounds)[k + 1];
          a = skipBlanks(line, a, b);
          while (b > a && isBlank(line[b - 1])) --b;
          if (k > 0) out.push_back('\t');
          out += visible(line, a, b, scan, tags);
        }
        return out;
      }
    }
  }
  return ordinaryLine(line, scan, tags);
}

std::string PlainTextExport::convert(std::string_view text) {
  const std::vector<std::u32string> lines = NoteParser::lines(text);
  const int count = static_cast<int>(lines.size());
  int lastCommentEnd = -1;
  int lastMathDelimiter = -1;
  for (int i = count - 1; i >= 0 && (lastCommentEnd < 0 || lastMathDelimiter < 0); --i) {
    if (lastCommentEnd < 0 && lines[i].find(U"-->") != std::u32string::npos) lastCommentEnd = i;
    if (lastMathDelimiter < 0 && NoteParser::trimmedEquals(lines[i], U"$$")) lastMathDelimiter = i;
  }

  enum class Mode { ordinary, fence, math };
  Mode mode = Mode::ordinary;
  NoteParser::LineLayout fence;
  bool inComment = false;
  bool tableOpen = false;
  std::size_t tableDepth = 0;
  std::size_t tableIndent = 0;
  int delimiterRow = -1;
  // Plain flags beside plain values: GCC misreads optionals of pairs at -O2.
  bool hasPending = false;
  char32_t pendingCharacter = U'`';
  std::size_t pendingLength = 0;

  std::string out;
  bool first = true;
  auto emit = [&](const std::string& line) {
    if (!first) out.push_back('\n');
    first = false;
    out += line;
  };
  auto emitScalars = [&](std::u32string_view line) { emit(encodeUtf8(line)); };

  for (int i = static_cast<int>(NoteParser::frontMatterEnd(lines).value_or(0)); i < count; ++i) {
    const std::u32string_view line = lines[i];
    const bool mayContinue = i < lastCommentEnd;
    if (inComment) {
      const InlineScan scan = InlineScanner::scan(line, true, mayContinue);
      emit(visible(line, 0, NoteParser::trimmedEnd(line), scan,
                   TagScanner::scan(line, scan.mask, false)));
      inComment = scan.endsInComment;
      tableOpen = false;
      continue;
    }
    if (mode == Mode::math) {
      emitScalars(line);
      if (NoteParser::trimmedEquals(line, U"$$")) mode = Mode::ordinary;
      continue;
    }
    if (mode == Mode::fence) {
      const NoteParser::FencedLine verdict = NoteParser::fencedCodeLine(line, fence);
      if (verdict.verdict == NoteParser::FencedLine::Verdict::content) {
        emitScalars(line);
        continue;
      }
      mode = Mode::ordinary;
      if (verdict.verdict == NoteParser::FencedLine::Verdict::closes) continue;
      if (verdict.verdict == NoteParser::FencedLine::Verdict::outdented) {
        hasPending = true;
        pendingCharacter = fence.fenceCharacter;
        pendingLength = fence.fenceLength;
      }
    }

    if (tableOpen && i == delimiterRow) continue;
    bool isRow = false;
    if (tableOpen) {
      if (auto shape = NoteParser::tableRow(line))
        isRow = shape->quoteDepth == tableDepth && !shape->hasListMarker &&
                shape->indent >= tableIndent &&
                NoteParser::tableCellBounds(line, shape->start, shape->end).has_value();
    }
    if (!isRow && i + 1 < count) {
      auto header = NoteParser::tableRow(line);
      auto delimiter = header ? NoteParser::tableRow(lines[i + 1]) : std::nullopt;
      if (header && delimiter && delimiter->quoteDepth == header->quoteDepth &&
          !delimiter->hasListMarker && delimiter->indent >= header->indent) {
        const int cells =
            NoteParser::separatorCells(lines[i + 1], delimiter->start, delimiter->end);
        auto bounds = cells > 0 ? NoteParser::tableCellBounds(line, header->start, header->end)
                                : std::nullopt;
        if (bounds && static_cast<int>(bounds->size()) - 1 == cells) {
          isRow = true;
          tableOpen = true;
          tableDepth = header->quoteDepth;
          tableIndent = header->indent;
          delimiterRow = i + 1;
        }
      }
    }
    if (isRow) {
      emit(convertLine(line, false, false, true));
      inComment = false;
      continue;
    }
    tableOpen = false;
    inComment = false;

    if (hasPending && NoteParser::closingFence(line, 0, pendingCharacter, pendingLength)) {
      hasPending = false;
      continue;
    }
    if (auto layout = NoteParser::lineLayout(line)) {
      mode = Mode::fence;
      fence = *layout;
      hasPending = false;
      continue;
    }
    if (i < lastMathDelimiter && NoteParser::trimmedEquals(line, U"$$")) {
      emitScalars(line);
      mode = Mode::math;
      continue;
    }
    const InlineScan scan = InlineScanner::scan(line, false, mayContinue);
    emit(ordinaryLine(line, scan, TagScanner::scan(line, scan.mask, false)));
    inComment = scan.endsInComment;
  }
  return out;
}

}  // namespace kivo
