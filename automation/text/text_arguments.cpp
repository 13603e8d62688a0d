#include "automation/text/text_arguments.h"

#include "automation/base/automation_error.h"
#include "automation/base/tag_token.h"
#include "db/store_error.h"
#include "foundation/canonical_key.h"
#include "foundation/collapse_whitespace.h"
#include "parser/note_parser.h"
#include "parser/note_type.h"
#include "store/tag_text.h"

namespace kivo {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view withoutMarks(std::string_view text) {
  text = trimmed(text, isWhitespaceScalar);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  return trimmed(text, isWhitespaceScalar);
}

std::string replacingLineBreaks(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else {
      out += (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
    }
  }
  return out;
}

std::optional<std::string> validTagPath(std::string_view name) {
  try {
    return validatedTag(name).path;
  } catch (const StoreError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string normalizedTagName(std::string_view raw) {
  const std::string_view name = withoutMarks(raw);
  if (name.empty()) throw AutomationError(ErrorCode::usage, "A tag name must not be empty");
  std::optional<std::string> path = validTagPath(name);
  if (!path) throw AutomationError(ErrorCode::usage, "Invalid tag name: " + std::string(raw));
  return std::move(*path);
}

std::string userTagPath(std::string_view text) {
  const std::string_view name = withoutMarks(text);
  return validTagPath(name).value_or(std::string(name));
}

std::vector<std::string> parseTagList(const std::optional<std::string>& text) {
  std::vector<std::string> paths;
  if (!text) return paths;
  std::size_t from = 0;
  while (from <= text->size()) {
    const std::size_t comma = std::min(text->find(',', from), text->size());
    const std::string_view piece = std::string_view(*text).substr(from, comma - from);
    from = comma + 1;
    if (withoutMarks(piece).empty()) continue;
    paths.push_back(normalizedTagName(trimmed(piece, isWhitespaceScalar)));
  }
  return paths;
}

std::pair<std::string, std::string> checkTagRename(std::string_view oldName,
                                                   std::string_view newName) {
  std::string oldPath = normalizedTagName(oldName);
  std::string newPath = normalizedTagName(newName);
  if (noteTypeFromTag(newPath))
    throw AutomationError(ErrorCode::usage, tagTokenOrRaw(newPath) + " is a reserved tag name");
  if (isTagIntoOwnSubtree(oldPath, newPath))
    throw AutomationError(ErrorCode::usage, "A tag cannot be renamed into its own subtree: " +
                                                oldPath + " -> " + newPath);
  return {std::move(oldPath), std::move(newPath)};
}

std::optional<std::string> normalizedTitle(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string title(trimmed(replacingLineBreaks(*text), isWhitespaceScalar));
  if (title.empty()) return std::nullopt;
  return title;
}

void requireText(std::string_view text) {
  if (trimmed(text, isWhitespaceScalar).empty())
    throw AutomationError(ErrorCode::usage, "text must not be empty");
}

std::string textWithTitle(std::string_view title, std::string_view text) {
  const std::string heading = "# " + std::string(title);
  if (text.empty()) return heading;
  if (CanonicalKey::make(NoteParser::metadata(text).title) == CanonicalKey::make(title))
    return std::string(text);
  const std::size_t frontMatter = NoteParser::frontMatterLineCount(text);
  if (frontMatter == 0) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
      return std::string(kByteOrderMark) + heading + "\n" +
             std::string(text.substr(kByteOrderMark.size()));
    return heading + "\n" + std::string(text);
  }
  // After the closing line of the front matter; a text that ends there gets the heading as a
  // last line of its own.
  std::size_t at = 0;
  for (std::size_t line = 0; line < frontMatter; ++line) {
    const std::size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) return std::string(text) + "\n" + heading;
    at = feed + 1;
  }
  return std::string(text.substr(0, at)) + heading + "\n" + std::string(text.substr(at));
}

}  // namespace kivo
