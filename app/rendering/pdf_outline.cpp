/*
 * Gives a printed PDF a clickable outline built from the headings of the note it was made from.
 * poppler reads the file's words back with their places, the headings are looked up in that text
 * in order, and qpdf writes the hits into the file as a nested outline. finishPrintedPDF runs the
 * whole chain; a failure to add the outline costs only the outline, not the PDF. Boxes, lines and
 * matches all hold half-open byte ranges into one UTF-8 string, so its offsets must stay valid
 * from one step to the next.
 */
#include "rendering/pdf_outline.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <system_error>

namespace kivo {
namespace fs = std::filesystem;

namespace {

// Bytes of multi-byte UTF-8 characters lie above 127 and never count as blank, so trimming cannot
// cut a character in half. Text made only of blanks comes back empty.
std::string trimmed(const std::string& text) {
  const auto blank = [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blank(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && blank(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string utf8(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

// Keeps poppler's complaints about damaged files out of the output.
void quietPoppler() {
  // The initializer of a function-local static runs once, even with several threads; the handler
  // it sets holds for the whole process.
  static const bool once = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)once;
}

}  // namespace

// A file that cannot be opened or is locked gives empty text, in which no heading is found.
PDFText PDFText::read(const fs::path& file) {
  quietPoppler();
  PDFText out;
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
  if (!document || document->is_locked()) return out;
  for (int index = 0; index < document->pages(); ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    const double height = page->page_rect(poppler::media_box).height();
    // Boxes come in reading order; one whose middle lies within the line's band joins it.
    double lineTop = 0, lineBottom = 0;
    bool open = false;
    std::size_t lineBegin = out.text.size();
    bool spaceBefore = false;
    // The range is recorded before the newline goes in, so a line never includes its own break:
    // "Intro" at 0 to 5 puts the newline at 5, and the next line begins at 6.
    const auto closeLine = [&] {
      if (!open) return;
      out.lines.emplace_back(lineBegin, out.text.size());
      out.text += '\n';
      open = false;
    };
    for (const poppler::text_box& box : page->text_list()) {
      const poppler::rectf r = box.bbox();
      const double middle = r.y() + r.height() / 2;
      // With a band of 100 to 112, a box from 102 to 110 has its middle at 106 and joins; one from
      // 114 to 126 has its middle at 120 and starts a new line.
      if (open && (middle < lineTop || middle > lineBottom)) closeLine();
      if (!open) {
        open = true;
        lineBegin = out.text.size();
        lineTop = r.y();
        lineBottom = r.y() + r.height();
        spaceBefore = false;
      } else {
        lineTop = std::min(lineTop, r.y());
        lineBottom = std::max(lineBottom, r.y() + r.height());
        // Added before the box's begin is taken, so the space belongs to the line but to no box.
        if (spaceBefore) out.text += ' ';
      }
      PDFTextBox placed;
      placed.begin = out.text.size();
      out.text += utf8(box.text());
      placed.end = out.text.size();
      placed.page = index;
      // poppler measures from the top of the page; PDF pages from the bottom.
      placed.left = r.x();
      placed.right = r.x() + r.width();
      // On a page 842 points high, a box at y 100 with height 12 gets top 742 and bottom 730.
      placed.top = height - r.y();
      placed.bottom = height - (r.y() + r.height());
      out.boxes.push_back(placed);
      spaceBefore = box.has_space_after();
    }
    // No later box closes the page's last line, and a line must not run on into the next page.
    closeLine();
  }
  return out;
}

// Prefers the first occurrence after `after` that makes up whole lines by itself, and falls back
// to the first occurrence of any kind. For "Summary" in "See Summary below\nSummary\n", the hit at
// 4 shares its line with other words, so the one at 18 is returned.
std::optional<PDFTextMatch> findHeadingLine(const std::string& heading, const PDFText& text,
                                            const std::optional<PDFTextMatch>& after) {
  if (heading.empty()) return std::nullopt;
  // A heading may wrap: line breaks count as the spaces they stand for.
  std::string flat = text.text;
  // One byte replaces one byte, so offsets found in `flat` also hold in `text.text`.
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  const auto search = [&](std::size_t from) -> std::optional<PDFTextMatch> {
    const std::size_t at = flat.find(heading, from);
    if (at == std::string::npos) return std::nullopt;
    return PDFTextMatch{at, at + heading.size()};
  };
  const auto fillsItsLines = [&](const PDFTextMatch& match) {
    std::string whole;
    for (const auto& [begin, end] : text.lines) {
      if (end < match.begin || begin >= match.end) continue;
      if (!whole.empty()) whole += ' ';
      whole += text.text.substr(begin, end - begin);
    }
    return trimmed(whole) == heading;
  };
  const std::optional<PDFTextMatch> first = search(after ? after->end : 0);
  if (!first) return std::nullopt;
  // The heading is not empty, so each search starts further on and the loop ends.
  for (std::optional<PDFTextMatch> current = first; current; current = search(current->end)) {
    if (fillsItsLines(*current)) return current;
  }
  return first;
}

// Each search starts behind the previous match, so headings with the same title get their own
// places in order. A heading that is not found is left out and does not move the starting point.
std::vector<PDFOutlineEntry> outlineEntries(const std::vector<RenderedHeading>& headings,
                                            const PDFText& text) {
  std::vector<PDFOutlineEntry> entries;
  std::optional<PDFTextMatch> previous;
  for (const RenderedHeading& heading : headings) {
    const std::string title = trimmed(heading.text);
    if (title.empty()) continue;
    const std::optional<PDFTextMatch> match = findHeadingLine(title, text, previous);
    if (!match) continue;
    std::optional<PDFOutlineEntry> entry;
    for (const PDFTextBox& box : text.boxes) {
      if (box.end <= match->begin || box.begin >= match->end) continue;
      if (!entry) {
        // The first overlapping box decides the page; the rest of a heading that runs onto another
        // page is ignored. PDF heights grow upwards, so the largest top is the upper edge.
        entry = PDFOutlineEntry{title, heading.level, box.page, box.left, box.top};
      } else if (box.page == entry->page) {
        entry->x = std::min(entry->x, box.left);
        entry->y = std::max(entry->y, box.top);
      }
    }
    // A match that lies on no page stays out, and the next search starts where it did.
    if (!entry) continue;
    entries.push_back(std::move(*entry));
    previous = match;
  }
  return entries;
}

namespace {

struct OutlineNode {
  PDFOutlineEntry entry;
  // Held by pointer so a node stays at its address when the vector grows; addOutline keeps raw
  // pointers to nodes while it builds the tree.
  std::vector<std::unique_ptr<OutlineNode>> children;
};

// Links `nodes` as the children of `parent` and returns how many items lie below it.
int linkItems(QPDF& pdf, std::vector<QPDFPageObjectHelper>& pages, QPDFObjectHandle parent,
              const std::vector<std::unique_ptr<OutlineNode>>& nodes) {
  std::vector<QPDFObjectHandle> items;
  int count = 0;
  for (const auto& node : nodes) {
    // Items refer to each other as parent and siblings, which needs indirect objects.
    QPDFObjectHandle item = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(node->entry.title));
    item.replaceKey("/Parent", parent);
    // The null zoom leaves the reader's current zoom unchanged.
    item.replaceKey(
        "/Dest", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{
                     pages.at(node->entry.page).getObjectHandle(),
                     QPDFObjectHandle::newName("/XYZ"), QPDFObjectHandle::newReal(node->entry.x, 2),
                     QPDFObjectHandle::newReal(node->entry.y, 2), QPDFObjectHandle::newNull()}));
    const int below = linkItems(pdf, pages, item, node->children);
    // Open items show their children at once.
    if (below > 0) item.replaceKey("/Count", QPDFObjectHandle::newInteger(below));
    // Two items, the first with three childless children, give 4 + 1 = 5.
    count += 1 + below;
    items.push_back(item);
  }
  // Siblings are linked in a second pass, once the next item exists.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) items[i].replaceKey("/Prev", items[i - 1]);
    if (i + 1 < items.size()) items[i].replaceKey("/Next", items[i + 1]);
  }
  if (!items.empty()) {
    parent.replaceKey("/First", items.front());
    parent.replaceKey("/Last", items.back());
  }
  return count;
}

}  // namespace

// Replaces any outline the file already has. Throws when qpdf or the rename fails, with `file`
// still as it was.
void addOutline(const std::vector<PDFOutlineEntry>& entries, const fs::path& file) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processFile(file.c_str());
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();

  // Nesting: each heading goes under the nearest earlier one of a lower level.
  std::vector<std::unique_ptr<OutlineNode>> roots;
  // The chain of open ancestors, levels rising towards the back. For levels 1, 3, 2: the 3 goes
  // under the 1, then the 2 removes the 3 and goes under the 1 as well.
  std::vector<std::pair<std::int64_t, OutlineNode*>> stack;
  for (const PDFOutlineEntry& entry : entries) {
    if (entry.page < 0 || static_cast<std::size_t>(entry.page) >= pages.size()) continue;
    while (!stack.empty() && stack.back().first >= entry.level) stack.pop_back();
    auto node = std::make_unique<OutlineNode>();
    node->entry = entry;
    // Taken before the move, which leaves `node` empty.
    OutlineNode* raw = node.get();
    if (stack.empty()) {
      roots.push_back(std::move(node));
    } else {
      stack.back().second->children.push_back(std::move(node));
    }
    stack.emplace_back(entry.level, raw);
  }

  QPDFObjectHandle root = pdf.getRoot();
  if (roots.empty()) {
    root.removeKey("/Outlines");
  } else {
    QPDFObjectHandle outlines = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    outlines.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
    const int count = linkItems(pdf, pages, outlines, roots);
    outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(count));
    root.replaceKey("/Outlines", outlines);
  }

  // qpdf reads the source lazily: the new file is written beside it and then takes its place.
  const fs::path written = fs::path(file).concat(".outlined");
  {
    QPDFWriter writer(pdf, written.c_str());
    writer.setStaticID(false);
    writer.write();
  }
  // Both names lie in the same folder, so the rename swaps the finished file in as a whole.
  fs::rename(written, file);
}

// 0 stands for a file qpdf cannot read as well as for one without pages.
std::int64_t pdfPageCount(const fs::path& file) noexcept {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(file.c_str());
    return static_cast<std::int64_t>(QPDFPageDocumentHelper(pdf).getAllPages().size());
  } catch (...) {
    return 0;
  }
}

std::int64_t finishPrintedPDF(const fs::path& file, const std::vector<RenderedHeading>& headings) {
  const std::int64_t pages = pdfPageCount(file);
  if (pages <= 0) return 0;
  try {
    addOutline(outlineEntries(headings, PDFText::read(file)), file);
  } catch (...) {
    // The outline is a help for readers: a file qpdf cannot rewrite goes out without one.
    std::error_code ec;
    // The error_code form does not throw, and a work file that was never created is no error.
    fs::remove(fs::path(file).concat(".outlined"), ec);
  }
  return pages;
}

}  // namespace kivo
