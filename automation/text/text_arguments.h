#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// Cleaning of tag names, titles and texts that automation callers type, so that every surface
// accepts the same forms and refuses the same input. Failures are AutomationError usage.

// Trimmed of blanks and "#" marks and normalised as a tag path; refuses empty names and names
// no tag can be written for.
std::string normalizedTagName(std::string_view raw);
// The same cleaning for filters and scopes, which never refuse: a name no tag can be written
// for comes back trimmed as it is; empty when nothing is left.
std::string userTagPath(std::string_view text);
// Comma-separated names; absent text, and pieces of only "#" marks, give nothing.
std::vector<std::string> parseTagList(const std::optional<std::string>& text);
// Both paths normalised; refuses a reserved new name and a move into the old tag's subtree.
std::pair<std::string, std::string> checkTagRename(std::string_view oldName,
                                                   std::string_view newName);
// Line breaks become blanks, blanks at the ends go; nothing for an absent or empty result.
std::optional<std::string> normalizedTitle(const std::optional<std::string>& text);
// Refuses a text of only white space and line breaks.
void requireText(std::string_view text);
// The note text with a "# title" heading, unless the text already has that title.
std::string textWithTitle(std::string_view title, std::string_view text);

}  // namespace kivo
