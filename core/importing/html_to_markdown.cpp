/*
 * Turns an HTML page into note Markdown: the page is parsed into a tree, a Renderer turns the tree
 * into typed lines, and those lines are joined into one string. Between renderer and result
 * everything works on Line values, whose kind decides whether a line can become the title, needs
 * blank lines around it or belongs inside a fence. Title promotion therefore has to run before
 * assembly, which drops the kinds. The other functions keep no state between calls; they answer
 * questions about nodes, attributes and addresses, and their tree walks use explicit stacks
 * instead of recursion.
 */
#include "importing/html_to_markdown.h"

#include <algorithm>
#include <array>

#include "foundation/collapse_whitespace.h"
#include "importing/attachment_link_rewriter.h"
#include "importing/html_renderer.h"
#include "parser/link_destination.h"
#include "parser/scalar_text.h"

namespace kivo {

namespace {

using Line = HTMLToMarkdown::Line;
using Kind = HTMLToMarkdown::Kind;

// Compares exactly, which suffices for parsed trees because the reader stores element names in
// lower case.
bool isMonospaceElement(std::string_view name) {
  return name == "tt" || name == "code" || name == "kbd" || name == "samp" || name == "pre";
}

// The result points into `style`, so the map must outlive it; callers keep the map in a local for
// that reason.
const std::string* styleDeclaration(const std::map<std::string, std::string>& style,
                                    const std::string& property) {
  const auto found = style.find(property);
  return found == style.end() ? nullptr : &found->second;
}

// The first element below `root` (document order) that `matches`; lists are not entered.
template <class Match>
const HTMLElement* firstDescendant(const HTMLElement& root, bool entersLists, Match matches) {
  std::vector<const HTMLNode*> work;
  // Pushed last to first, so that popping from the back visits the children in document order.
  for (auto node = root.children.rbegin(); node != root.children.rend(); ++node)
    work.push_back(&*node);
  while (!work.empty()) {
    const HTMLElement* element = elementOf(*work.back());
    work.pop_back();
    if (element == nullptr) continue;
    if (matches(*element)) return element;
    // Tested after `matches`, so a list can itself be the answer while its contents stay out of
    // reach.
    if (!entersLists && (element->name == "ul" || element->name == "ol")) continue;
    for (auto node = element->children.rbegin(); node != element->children.rend(); ++node)
      work.push_back(&*node);
  }
  return nullptr;
}

}  // namespace

HTMLToMarkdown::Result HTMLToMarkdown::convert(std::string_view html,
                                               std::optional<ImageLimits> imageLimits,
                                               std::optional<std::string> baseURL,
                                               bool firstLineIsTitle, bool keepsRelativeImages) {
  bool flattened = false;
  const std::shared_ptr<HTMLElement> root = parseTree(html, flattened);
  Renderer renderer;
  renderer.imageLimits = imageLimits;
  renderer.baseURL = std::move(baseURL);
  renderer.keepsRelativeImages = keepsRelativeImages;
  // False only for a title-first body that does not keep relative images.
  renderer.isGeneric = !firstLineIsTitle || keepsRelativeImages;
  if (keepsRelativeImages) renderer.registerRelativeImages(root->children);
  std::vector<Line> lines = renderer.blockLines(root->children);
  if (firstLineIsTitle) promoteTitle(lines);

  Result result;
  result.markdown = assemble(std::move(lines));
  result.warnings = renderer.rendererWarnings();
  // Empty output is right for an empty page, so the warning also requires visible text, which
  // plainText gathers from the tree without the renderer.
  if (result.markdown.empty() &&
      !trimmed(plainText(root->children, false), isWhitespaceScalar).empty())
    result.warnings.push_back("body has text that could not be converted");
  if (flattened)
    result.warnings.push_back("nesting deeper than " + std::to_string(maxNestingDepth) +
                              " levels was flattened");
  result.images = std::move(renderer.images);
  result.oversizedImages = renderer.oversizedImages;
  return result;
}

// Only the first line that is not empty is considered. If it is a list item, table, code line or
// image, nothing is promoted, and no later line is tried.
void HTMLToMarkdown::promoteTitle(std::vector<Line>& lines) {
  const auto first = std::find_if(lines.begin(), lines.end(),
                                  [](const Line& line) { return line.kind != Kind::empty; });
  if (first == lines.end() || first->kind != Kind::text || first->text.starts_with("![")) return;
  std::string text = first->text;
  // Bold around the whole line is dropped: "**Plan**" becomes "# Plan". An inner "**" means
  // separate bold runs, so "**a** or **b**" keeps its marks. The size test keeps "****" from
  // shrinking to an empty title.
  if (text.size() > 4 && text.starts_with("**") && text.ends_with("**") &&
      text.substr(2, text.size() - 4).find("**") == std::string::npos)
    text = text.substr(2, text.size() - 4);
  *first = Line{"# " + text, Kind::heading, false, {}};
}

std::string HTMLToMarkdown::assemble(std::vector<Line> lines) {
  const auto isEmpty = [](const Line& line) { return line.kind == Kind::empty; };
  const auto begin = std::find_if_not(lines.begin(), lines.end(), isEmpty);
  // The backward search stops at `begin`, so lines that are all empty give an empty range instead
  // of running past the front.
  const auto end =
      std::find_if_not(lines.rbegin(), std::make_reverse_iterator(begin), isEmpty).base();
  if (begin == end) return {};
  // Builds a second vector before assigning, since both iterators point into `lines` itself.
  lines = std::vector<Line>(std::make_move_iterator(begin), std::make_move_iterator(end));

  // Blank lines between two code lines of one block stay inside it.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Only the first blank after a code line starts a run; `i - 1` is valid because the loop
    // begins at 1.
    if (lines[i].kind != Kind::empty || lines[i - 1].kind != Kind::code) continue;
    std::size_t j = i;
    while (j < lines.size() && lines[j].kind == Kind::empty) ++j;
    // Code, blank, code becomes one block of three lines. If the second code line opens a fence,
    // the blank stays outside and two blocks result.
    if (j < lines.size() && lines[j].kind == Kind::code && !lines[j].opensFence)
      for (std::size_t k = i; k < j; ++k) lines[k] = Line{{}, Kind::code, false, {}};
    // Line `j` is not empty, or is the end, so the loop can step over it.
    i = j;
  }

  std::vector<std::string> output;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].kind == Kind::table) {
      // The table gets a blank line on both sides, but none is doubled where one already stands
      // and none is added at the start or end of the note.
      ensureBlankLine(output);
      while (i < lines.size() && lines[i].kind == Kind::table) output.push_back(lines[i++].text);
      if (i < lines.size() && lines[i].kind != Kind::empty) output.emplace_back();
    } else if (lines[i].kind == Kind::code) {
      // Starting at `i + 1` takes the first line whatever its `opensFence` says; a later line with
      // the flag ends this block and begins the next.
      std::size_t j = i + 1;
      while (j < lines.size() && lines[j].kind == Kind::code && !lines[j].opensFence) ++j;
      std::string joined;
      for (std::size_t k = i; k < j; ++k) {
        if (k > i) joined += '\n';
        joined += lines[k].text;
      }
      // The fence must be longer than any backtick run in the code, or the code could close it
      // early. A longest run of 3 gives a fence of 4, while a run of 1 still gives the minimum of
      // 3.
      const std::string fence(std::max<std::size_t>(3, longestRun('`', joined) + 1), '`');
      output.push_back(fence + lines[i].info);
      // The texts can be moved out only now, after `joined` has been measured.
      for (std::size_t k = i; k < j; ++k) output.push_back(std::move(lines[k].text));
      output.push_back(fence);
      i = j;
    } else {
      output.push_back(std::move(lines[i++].text));
    }
  }
  std::string markdown;
  for (std::size_t k = 0; k < output.size(); ++k) {
    if (k > 0) markdown += '\n';
    markdown += output[k];
  }
  return markdown;
}

// Walks with a stack of frames: text is appended as it is met, and a block element adds its line
// break when its frame is finished. Images contribute nothing.
std::string HTMLToMarkdown::plainText(std::span<const HTMLNode> nodes, bool preservesWhitespace) {
  // One output; each open element remembers where its own text starts.
  struct Frame {
    std::span<const HTMLNode> nodes;
    std::size_t index;
    // Length of `out` when the element was opened; anything beyond it was written by this element.
    std::size_t start;
    const HTMLElement* element;
  };
  std::string out;
  std::vector<Frame> frames{{nodes, 0, 0, nullptr}};
  while (true) {
    Frame& frame = frames.back();
    if (frame.index == frame.nodes.size()) {
      // The bottom frame has no element, so this return must come before `frame.element` is read.
      if (frames.size() == 1) return out;
      // Read before pop_back, which ends the life of `frame`.
      const bool block = blockElements().contains(frame.element->name);
      frames.pop_back();
      const Frame& parent = frames.back();
      // Nested blocks that end together share one line break: a paragraph closing inside a div
      // writes it, and the div then finds it there. Looking only past `parent.start` keeps a break
      // written before the parent opened from counting.
      if (block && !(out.size() > parent.start && out.back() == '\n')) out += '\n';
      continue;
    }
    const HTMLNode& node = frame.nodes[frame.index++];
    const HTMLElement* element = elementOf(node);
    if (element == nullptr) {
      const std::string& text = std::get<std::string>(node);
      out += preservesWhitespace ? text : collapseSpaces(text);
    } else if (element->name == "br") {
      out += '\n';
    } else if (element->name != "img") {
      // Growing the vector can invalidate `frame`, so nothing may use it after this; its index has
      // already moved on.
      frames.push_back({element->children, 0, out.size(), element});
    }
  }
}

// Any element counts, even an empty one. Text counts unless it is all ASCII spaces, tabs and line
// breaks, so a no-break space is content.
bool HTMLToMarkdown::hasContent(std::span<const HTMLNode> nodes) {
  return std::any_of(nodes.begin(), nodes.end(), [](const HTMLNode& node) {
    if (elementOf(node) != nullptr) return true;
    return std::get<std::string>(node).find_first_not_of(" \t\n\r") != std::string::npos;
  });
}

// Searches for part of the value, so "Courier New" and a whole fallback list such as "Menlo,
// monospace" both match. Null is accepted, which lets callers pass an attribute lookup straight
// in.
bool HTMLToMarkdown::isMonospaceFamily(const std::string* family) {
  if (family == nullptr) return false;
  static constexpr std::array<std::string_view, 7> names = {
      "courier", "menlo", "monaco", "monospace", "sf mono", "consolas", "andale mono"};
  const std::string lowered = detail::lowercased(*family);
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    return lowered.find(name) != std::string::npos;
  });
}

// True when at least one monospace element is found and no visible text or image lies outside such
// elements. Two code elements with a line break between them qualify; a plain word between them
// does not, and neither does an empty span.
bool HTMLToMarkdown::isMonospaceRun(std::span<const HTMLNode> nodes) {
  bool found = false;
  std::vector<const HTMLNode*> work;
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) work.push_back(&*node);
  while (!work.empty()) {
    const HTMLNode& node = *work.back();
    work.pop_back();
    const HTMLElement* element = elementOf(node);
    if (element == nullptr) {
      if (!trimmed(std::get<std::string>(node), isWhitespaceScalar).empty()) return false;
      continue;
    }
    const auto style = element->styleDeclarations();
    if (isMonospaceElement(element->name) ||
        (element->name == "font" && isMonospaceFamily(element->attribute("face"))) ||
        isMonospaceFamily(styleDeclaration(style, "font-family"))) {
      found = true;
      // The contents need no look, as everything inside inherits the verdict.
      continue;
    }
    if (element->name == "img") return false;
    if (element->name == "br") continue;
    for (auto child = element->children.rbegin(); child != element->children.rend(); ++child)
      work.push_back(&*child);
  }
  return found;
}

bool HTMLToMarkdown::isStrikethrough(const HTMLElement& element) {
  if (element.name == "strike" || element.name == "s" || element.name == "del") return true;
  const auto style = element.styleDeclarations();
  const std::string* decoration = styleDeclaration(style, "text-decoration");
  const std::string* line = styleDeclaration(style, "text-decoration-line");
  // Joined with a space so that one search covers both properties without forming a match across
  // them; the values are already in lower case.
  const std::string joined = (decoration ? *decoration : "") + " " + (line ? *line : "");
  return joined.find("line-through") != std::string::npos;
}

std::optional<bool> HTMLToMarkdown::checkboxState(const HTMLElement& item) {
  // Lists are not entered, so the check box of a nested item is not taken for this item's own.
  const HTMLElement* box = firstDescendant(item, false, [](const HTMLElement& element) {
    const std::string* type = element.attribute("type");
    return element.name == "input" && type != nullptr && detail::lowercased(*type) == "checkbox";
  });
  if (box == nullptr) return std::nullopt;
  // Presence decides, whatever the value, as HTML treats boolean attributes.
  return box->attribute("checked") != nullptr;
}

// Anything but digits with an optional sign gives 1, and so does a negative number: "7" and "+7"
// give 7, "-3" and "3a" give 1, "-0" gives 0. Larger values are cut to nine digits, the most
// CommonMark allows in a list number.
std::int64_t HTMLToMarkdown::listStart(const std::string* start) {
  constexpr std::int64_t kLargest = 999'999'999;
  if (start == nullptr) return 1;
  std::string_view digits = *start;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 1;
  std::int64_t value = 0;
  // Holding the value at `kLargest + 1` keeps the multiplication in range however many digits
  // follow.
  for (char c : digits) value = std::min(value * 10 + (c - '0'), kLargest + 1);
  if (negative && value != 0) return 1;
  return std::min(value, kLargest);
}

std::optional<std::string> HTMLToMarkdown::codeLanguage(const HTMLElement& pre) {
  // The classes of the `pre` come first, then those of its direct `code` children. Within one set
  // the names are in sorted order, not the order of the attribute.
  std::vector<std::set<std::string>> sets{pre.classNames()};
  for (const HTMLNode& node : pre.children)
    if (const HTMLElement* child = elementOf(node); child != nullptr && child->name == "code")
      sets.push_back(child->classNames());
  for (const std::set<std::string>& names : sets) {
    for (const std::string& name : names) {
      for (std::string_view prefix : {"language-", "lang-"}) {
        if (!name.starts_with(prefix)) continue;
        const std::string language = name.substr(prefix.size());
        // The name goes on the fence line, where a space or backtick would change its meaning.
        // "language-c++" gives "c++"; a name with any other character is passed over and the
        // search goes on.
        const bool plain =
            !language.empty() && std::all_of(language.begin(), language.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("+#-_.").find(c) != std::string_view::npos;
            });
        if (plain) return language;
      }
    }
  }
  return std::nullopt;
}

// Short rows are filled with empty cells and long ones are kept whole: one cell "a" in three
// columns gives "| a |  |  |".
std::string HTMLToMarkdown::tableRow(const std::vector<std::string>& cells, std::size_t columns) {
  std::string row = "| ";
  for (std::size_t i = 0; i < std::max(columns, cells.size()); ++i) {
    if (i > 0) row += " | ";
    if (i < cells.size()) row += cells[i];
  }
  return row + " |";
}

std::vector<Line> HTMLToMarkdown::tableLines(const std::vector<std::vector<std::string>>& rows) {
  std::size_t columns = 0;
  std::size_t cells = 0;
  for (const auto& row : rows) {
    columns = std::max(columns, row.size());
    cells += row.size();
  }
  // Also covers an empty `rows`, which the subtraction and `front()` below rely on.
  if (columns == 0) return {};
  // Padding every row to the widest one would let a page of one wide row and many short ones
  // grow quadratically; such sparse tables keep their short rows, which Markdown reads as
  // padded anyway.
  const bool padsRows = (rows.size() - 1) * columns <= 8 * cells + 64;
  std::vector<Line> lines;
  // The first row is the header and always gets full width, because a table is recognized only
  // when header and separator have the same number of cells.
  lines.push_back(Line{tableRow(rows.front(), columns), Kind::table, false, {}});
  std::string separator = "|";
  for (std::size_t i = 0; i < columns; ++i) separator += " --- |";
  lines.push_back(Line{separator, Kind::table, false, {}});
  // With one row of 1000 cells and 1000 rows of one, full padding means 1000000 cells against a
  // limit of 8 * 2000 + 64 = 16064, so the short rows stay short.
  for (std::size_t i = 1; i < rows.size(); ++i)
    lines.push_back(
        Line{tableRow(rows[i], padsRows ? columns : rows[i].size()), Kind::table, false, {}});
  return lines;
}

void HTMLToMarkdown::ensureBlankLine(std::vector<std::string>& output) {
  if (!output.empty() && !output.back().empty()) output.emplace_back();
}

// Returns the trimmed target in its own letter case; the lowered copy serves only to compare
// schemes. A bare scheme such as "mailto:" has nothing to open and is refused, like every scheme
// not listed.
std::optional<std::string> HTMLToMarkdown::linkURL(std::string_view target) {
  const std::string_view trimmedTarget = trimmed(target, isWhitespaceScalar);
  const std::string lowered = detail::lowercased(trimmedTarget);
  if ((lowered.starts_with("http://") && lowered.size() > 7) ||
      (lowered.starts_with("https://") && lowered.size() > 8) ||
      (lowered.starts_with("mailto:") && lowered.size() > 7))
    return std::string(trimmedTarget);
  return std::nullopt;
}

std::string HTMLToMarkdown::imageExtension(std::string_view mimeType) {
  static const std::map<std::string, std::string, std::less<>> known = {
      {"image/png", "png"},   {"image/jpeg", "jpg"},   {"image/jpg", "jpg"},
      {"image/pjpeg", "jpg"}, {"image/gif", "gif"},    {"image/heic", "heic"},
      {"image/heif", "heif"}, {"image/tiff", "tiff"},  {"image/webp", "webp"},
      {"image/bmp", "bmp"},   {"image/svg+xml", "svg"}};
  if (const auto found = known.find(mimeType); found != known.end()) return found->second;
  // An unlisted image type lends its own subtype if that is plain letters and digits, so
  // "image/avif" gives "avif", while "image/x-icon" falls back to "png".
  if (mimeType.starts_with("image/")) {
    const std::string_view rest = mimeType.substr(6);
    if (std::all_of(rest.begin(), rest.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
      return std::string(rest);
  }
  return "png";
}

// Gives the last non-empty path segment, decoded: "files/My%20Pic.png?v=1" gives "My Pic.png". A
// leading "//" names a host, so it is refused as well.
std::optional<std::string> HTMLToMarkdown::relativeImageName(std::string_view source) {
  const std::string_view src = trimmed(source, isWhitespaceScalar);
  if (!LinkDestination::isRelativePath(decodeScalars(src)) || src.starts_with("//"))
    return std::nullopt;
  // Query and fragment are cut before decoding, so an escaped "%23" or "%3F" remains part of the
  // name.
  const std::string_view path = src.substr(0, src.find_first_of("#?"));
  // Decoded before the split, so "%2F" separates segments too and the returned name never holds a
  // slash. A path that cannot be decoded is used as written.
  const std::string decoded = removingPercentEncoding(path).value_or(std::string(path));
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    const std::size_t slash = std::min(decoded.find('/', start), decoded.size());
    if (slash > start) last = decoded.substr(start, slash - start);
    start = slash + 1;
  }
  return last;
}

}  // namespace kivo
