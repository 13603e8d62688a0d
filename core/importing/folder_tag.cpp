/*
 * Turns the folder names of an import into one nested tag, and accepts a spelling only if the tag
 * scanner reads it back unchanged. When a whole path fails, growing prefixes are tried to find the
 * part that still works, and the refusal wording is built from that result.
 */
#include "importing/folder_tag.h"

#include <algorithm>

#include "foundation/collapse_whitespace.h"
#include "parser/tag_scanner.h"

namespace kivo {

std::optional<std::string> folderTag(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& name : names) {
    std::string cleaned = name;
    std::replace(cleaned.begin(), cleaned.end(), '/', '-');
    std::replace(cleaned.begin(), cleaned.end(), '#', '-');
    cleaned = collapseWhitespace(cleaned);
    if (cleaned.empty()) return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += cleaned;
  }
  // The open form when the scanner reads it back as exactly this tag, else the closed form.
  for (std::string candidate : {"#" + joined, "#" + joined + "#"}) {
    const std::vector<std::string> found = TagScanner::tagNames(candidate);
    if (found.size() == 1 && found.front() == joined) return candidate;
  }
  return std::nullopt;
}

std::string AcceptedFolderTag::refusalText() const {
  return "cannot become a tag; " +
         (tag ? "its notes keep the tag " + *tag : std::string("its notes get no folder tag"));
}

AcceptedFolderTag acceptedFolderTag(const std::vector<std::string>& names) {
  std::vector<std::string> prefix;
  for (std::size_t i = 0; i < names.size(); ++i) {
    prefix.push_back(names[i]);
    // Stops at the first name that breaks the tag, so if the second of three fails, the tag covers
    // the first and refused is 1. An empty path yields neither a tag nor a refusal.
    if (!folderTag(prefix)) {
      prefix.pop_back();
      return {prefix.empty() ? std::nullopt : folderTag(prefix), i};
    }
  }
  return {folderTag(names), std::nullopt};
}

}  // namespace kivo
