#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment_files.h"
#include "importing/html_tree.h"

namespace kivo {

// The one converter from HTML (files, Evernote and Notion pages, Apple Notes bodies, clippings)
// to note Markdown. It never fails: what it cannot read becomes text or is dropped, and each
// loss the user should know about becomes a warning. No walk over the tree recurses.
struct HTMLToMarkdown {
  HTMLToMarkdown() = delete;

  struct ImageLimits {
    std::int64_t each = 0;   // largest image decoded
    std::int64_t total = 0;  // the most decoded in one conversion

    bool operator==(const ImageLimits&) const = default;
  };

  struct Result {
    std::string markdown;
    std::vector<ImportedAttachment> images;
    std::vector<std::string> warnings;
    std::int64_t oversizedImages = 0;  // left out for the limits; the caller words it

    bool operator==(const Result&) const = default;
  };

  enum class Kind { text, heading, list, quote, table, code, rule, empty };

  // One output line, without its line break.
  struct Line {
    std::string text;
    Kind kind = Kind::text;
    bool opensFence = false;  // this code line starts a new fenced block
    std::string info;         // the fence's language, on a block's first line

    bool operator==(const Line&) const = default;
  };

  // `baseURL` resolves relative image sources to web addresses; `firstLineIsTitle` marks an
  // Apple Notes body; `keepsRelativeImages` keeps relative image files as links for the importer.
  static Result convert(std::string_view html, std::optional<ImageLimits> imageLimits,
                        std::optional<std::string> baseURL, bool firstLineIsTitle,
                        bool keepsRelativeImages);

  // The reader: one forward pass that never fails. Sets `flattened` when nesting had to be
  // capped, and leaves it alone otherwise.
  static std::shared_ptr<HTMLElement> parseTree(std::string_view html, bool& flattened);
  static std::string decodeEntities(std::string_view text);

  static std::string assemble(std::vector<Line> lines);
  static void promoteTitle(std::vector<Line>& lines);
  static std::string plainText(std::span<const HTMLNode> nodes, bool preservesWhitespace);

  static bool hasContent(std::span<const HTMLNode> nodes);
  static bool isMonospaceRun(std::span<const HTMLNode> nodes);
  static bool isMonospaceFamily(const std::string* family);
  static bool isStrikethrough(const HTMLElement& element);
  // The item's first check box: checked or not; nothing when the item is no to-do.
  static std::optional<bool> checkboxState(const HTMLElement& item);
  static std::int64_t listStart(const std::string* start);
  static std::optional<std::string> codeLanguage(const HTMLElement& pre);
  static std::vector<Line> tableLines(const std::vector<std::vector<std::string>>& rows);
  static std::string tableRow(const std::vector<std::string>& cells, std::size_t columns);
  static void ensureBlankLine(std::vector<std::string>& output);
  // Web and mail addresses only.
  static std::optional<std::string> linkURL(std::string_view target);
  static std::string imageExtension(std::string_view mimeType);
  static std::optional<std::string> relativeImageName(std::string_view source);

  // Markdown escaping of converted text and small line helpers.
  static std::string escape(std::string_view text);
  static std::string escapeLineStart(std::string_view line);
  static std::string wrapLines(std::string_view text, std::string_view marker);
  static std::string codeSpanLines(std::string_view text);
  static std::size_t longestRun(char character, std::string_view text);
  static std::string normalizeSpaces(std::string_view text);
  static std::string collapseSpaces(std::string_view text);
};

}  // namespace kivo
