#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "attachments/attachment_files.h"
#include "importing/html_to_markdown.h"
#include "importing/html_tree.h"
#include "parser/url_reference.h"

namespace kivo {

// Turns one parsed tree into Markdown lines and collects the images embedded in it. One per
// conversion. Its nesting lives on explicit task stacks, never on the call stack.
class Renderer {
 public:
  // The emphasis already open around the nodes being rendered; a set flag suppresses the marker
  // of that kind inside.
  struct InlineContext {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    bool highlight = false;
  };

  std::vector<ImportedAttachment> images;
  std::map<std::string, std::string> nameByDigest;
  std::set<std::string> usedKeys;  // FilenameKey form
  std::int64_t unsupportedImages = 0;
  std::int64_t undecodableImages = 0;
  std::optional<HTMLToMarkdown::ImageLimits> imageLimits;
  std::optional<std::string> baseURL;
  std::int64_t oversizedImages = 0;
  std::int64_t decodedBytes = 0;
  bool isGeneric = false;  // not an Apple Notes body
  bool keepsRelativeImages = false;

  // The lines of a node list at block level.
  std::vector<HTMLToMarkdown::Line> blockLines(std::span<const HTMLNode> nodes);
  // Reserves the names of the relative image files the importer keeps, so that embedded images
  // never take them.
  void registerRelativeImages(std::span<const HTMLNode> nodes);
  std::vector<std::string> rendererWarnings() const;

  // Used by the tasks.
  std::vector<HTMLToMarkdown::Line> inlineLines(std::span<const HTMLNode> run, bool fences);
  std::string inlineText(std::span<const HTMLNode> nodes, InlineContext context);
  std::string link(const HTMLElement& element, const std::string& content) const;
  std::string image(const HTMLElement& element);

 private:
  std::string imageName(std::string bytes, const std::string& extension);
  std::optional<std::string> relativeImage(const HTMLElement& element,
                                           const std::string& src) const;
  std::optional<std::string> remoteImageURL(const std::string& src) const;
};

// `reference` resolved against `base` (RFC 3986, section 5.2); nothing when the base has no
// scheme.
std::optional<URLReference> resolvedURL(std::string_view base, std::string_view reference);

namespace detail {
// Tab and the space separators.
bool isHorizontalWhitespace(char32_t scalar) noexcept;
// The text's lines, split at every line feed; an empty text is one empty line.
std::vector<std::string_view> linesOf(std::string_view text);
// A destination written inside "(…)": spaces and parentheses percent-encoded.
std::string linkDestination(std::string_view target);
// Every no-break space made a plain space.
std::string withPlainSpaces(std::string_view text);
}  // namespace detail

}  // namespace kivo
