/*
 * Turns a note into paragraph, character and word counts by parsing it and measuring the parser's
 * search lines one at a time. Since each line is counted alone, no word or character spans two
 * lines, and line breaks add nothing to the totals.
 */
#include "parser/note_statistics.h"

#include <unicode/uchar.h>

#include "foundation/utf8.h"
#include "parser/note_parser.h"
#include "parser/scalar_text.h"
#include "parser/word_scalars.h"

namespace kivo {

NoteStatistics NoteStatistics::compute(std::string_view text) {
  const NoteParser::Builder builder = NoteParser::parse(text, true, false);
  NoteStatistics statistics;
  for (const std::string& line : builder.searchLines) {
    // Search lines are single lines; an empty one is no paragraph.
    if (line.empty()) continue;
    ++statistics.paragraphs;
    statistics.characters += static_cast<std::int64_t>(characterCount(line));
    statistics.words += countWords(line);
  }
  return statistics;
}

std::int64_t NoteStatistics::countWords(std::string_view piece) {
  std::int64_t count = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < piece.size();) {
    const auto scalar = detail::decodeUtf8(piece, i);
    i += scalar.length;
    const auto u = static_cast<UChar32>(scalar.value);
    if (u_hasBinaryProperty(u, UCHAR_WHITE_SPACE)) {
      if (inWord) ++count;
      inWord = false;
    } else if (isCJKScalar(scalar.value)) {
      // A CJK scalar first closes the word before it, then counts itself: "ab中c" gives 3.
      if (inWord) ++count;
      inWord = false;
      ++count;
    } else if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
               u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      inWord = true;
    }
  }
  // A word that runs to the end of the piece meets no separator, so it is counted here.
  if (inWord) ++count;
  return count;
}

}  // namespace kivo
