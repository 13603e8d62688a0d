#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "editor/render_request.h"

namespace kivo {

// The text of a PDF as lines, with where each run of text stands, for placing headings.
struct PDFTextBox {
  std::size_t begin = 0;  // offsets in PDFText::text
  std::size_t end = 0;
  int page = 0;
  // In PDF page coordinates (the y axis points up).
  double left = 0, bottom = 0, right = 0, top = 0;
};

struct PDFText {
  // Every line of every page, in order, each followed by "\n".
  std::string text;
  std::vector<PDFTextBox> boxes;
  // [begin, end) of each line in `text`, without its "\n".
  std::vector<std::pair<std::size_t, std::size_t>> lines;

  // Empty when the file is no readable PDF.
  static PDFText read(const std::filesystem::path& file);
};

// A found occurrence of a text: its offsets in PDFText::text.
struct PDFTextMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const PDFTextMatch&) const = default;
};

// The first occurrence after `after` that fills its line(s) alone, else the first one after it.
std::optional<PDFTextMatch> findHeadingLine(const std::string& heading, const PDFText& text,
                                            const std::optional<PDFTextMatch>& after);

// Where an outline item points: a page (0-based) and the top-left corner of the heading.
struct PDFOutlineEntry {
  std::string title;
  std::int64_t level = 0;
  int page = 0;
  double x = 0;
  double y = 0;
};

// The headings found in the text, in order; those not found are left out.
std::vector<PDFOutlineEntry> outlineEntries(const std::vector<RenderedHeading>& headings,
                                            const PDFText& text);

// Rewrites the PDF in place with an outline of the entries nested by level (none when there are
// no entries), keeping its pages, annotations, destinations and document information.
void addOutline(const std::vector<PDFOutlineEntry>& entries, const std::filesystem::path& file);

// The page count of the PDF; 0 when it is not a readable PDF.
std::int64_t pdfPageCount(const std::filesystem::path& file) noexcept;

// What a printed note's PDF gets before it is handed out: its outline. Returns the page count,
// 0 when the file holds no PDF with pages (then it is left as it was).
std::int64_t finishPrintedPDF(const std::filesystem::path& file,
                              const std::vector<RenderedHeading>& headings);

}  // namespace kivo
