#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// A note's Markdown as text a person reads without a Markdown viewer: structure that plain text
// can carry stays (indentation, quote, list and task markers, code and math verbatim, table
// cells separated by tabs); front matter, heading marks, fence lines, delimiter rows and inline
// markup go. Lines are joined with line feeds only.
struct PlainTextExport {
  PlainTextExport() = delete;

  static std::string convert(std::string_view text);
  // One line; `tableRow` asks for its cells separated by tabs.
  static std::string convertLine(std::u32string_view line, bool startsInComment,
                                 bool commentMayContinue, bool tableRow);
  // Where an ATX heading's hash marks begin after blanks, quote markers and a callout marker;
  // 0 for a heading outside a quote, so its leading blanks go with its marks.
  static std::optional<std::size_t> headingPrefixEnd(std::u32string_view line);
};

}  // namespace kivo
