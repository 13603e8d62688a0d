#include "automation/text/markdown_link_removal.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "automation/base/automation_error.h"
#include "automation/text/text_occurrences.h"
#include "foundation/filename_key.h"
#include "parser/note_parser.h"

namespace kivo {

namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::size_t skipSpacesAndTabs(std::string_view bytes, std::size_t i) {
  while (i < bytes.size() && isSpaceOrTab(bytes[i])) ++i;
  return i;
}

// The link's text from its "[" to just past the "]" that closes it.
std::optional<std::size_t> linkTextEnd(std::string_view bytes, std::size_t i) {
  int depth = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '\n') return std::nullopt;
    if (c == '[') ++depth;
    if (c == ']' && --depth == 0) return i + 1;
    ++i;
  }
  return std::nullopt;
}

// Just past the destination that starts at `i`; the closing ")" is not consumed.
std::optional<std::size_t> destinationEnd(std::string_view bytes, std::size_t i) {
  if (i < bytes.size() && bytes[i] == '<') {
    for (++i; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '>') return i + 1;
      if (c == '\n' || c == '<') return std::nullopt;
    }
    return std::nullopt;
  }
  int level = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c == '\\' && i + 1 < bytes.size()) {
      i += 2;
      continue;
    }
    if (c == '(') {
      ++level;
    } else if (c == ')') {
      if (level == 0) return i;
      --level;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (level == 0) return i;
      return std::nullopt;
    }
    ++i;
  }
  if (level > 0) return std::nullopt;
  return i;
}

// Just past a title that starts at `i` with its opening quote or "(".
std::optional<std::size_t> titleEnd(std::string_view bytes, std::size_t i) {
  const char close = bytes[i] == '(' ? ')' : bytes[i];
  for (++i; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '\n') return std::nullopt;
    if (c == close) return i + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> attachmentCommentEnd(std::string_view bytes, std::size_t position) {
  std::size_t i = skipSpacesAndTabs(bytes, position);
  if (bytes.substr(i, 4) != "<!--") return std::nullopt;
  i += 4;
  while (i < bytes.size() && (isSpaceOrTab(bytes[i]) || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
  if (i >= bytes.size() || bytes[i] != '{') return std::nullopt;
  const std::size_t close = bytes.find("-->", i);
  if (close == std::string_view::npos) return std::nullopt;
  return close + 3;
}

std::optional<std::size_t> scanInlineLink(std::string_view bytes, std::size_t start) {
  std::size_t i = start;
  if (i < bytes.size() && bytes[i] == '!') ++i;
  if (i >= bytes.size() || bytes[i] != '[') return std::nullopt;
  const std::optional<std::size_t> textEnd = linkTextEnd(bytes, i);
  if (!textEnd || *textEnd >= bytes.size() || bytes[*textEnd] != '(') return std::nullopt;
  i = skipSpacesAndTabs(bytes, *textEnd + 1);
  if (i >= bytes.size()) return std::nullopt;
  const std::optional<std::size_t> destination = destinationEnd(bytes, i);
  if (!destination) return std::nullopt;
  i = skipSpacesAndTabs(bytes, *destination);
  if (i >= bytes.size()) return std::nullopt;
  if (i > *destination && (bytes[i] == '"' || bytes[i] == '\'' || bytes[i] == '(')) {
    const std::optional<std::size_t> title = titleEnd(bytes, i);
    if (!title) return std::nullopt;
    i = skipSpacesAndTabs(bytes, *title);
    if (i >= bytes.size()) return std::nullopt;
  }
  if (bytes[i] != ')') return std::nullopt;
  ++i;
  return attachmentCommentEnd(bytes, i).value_or(i);
}

void removeBlankLine(std::string& bytes, std::size_t offset) {
  offset = std::min(offset, bytes.size());
  const std::size_t before = offset == 0 ? std::string::npos : bytes.rfind('\n', offset - 1);
  const std::size_t lineStart = before == std::string::npos ? 0 : before + 1;
  const std::size_t after = bytes.find('\n', offset);
  const std::size_t lineEnd = after == std::string::npos ? bytes.size() : after;
  for (std::size_t i = lineStart; i < lineEnd; ++i) {
    const char c = bytes[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
  }
  if (after != std::string::npos) {
    bytes.erase(lineStart, after + 1 - lineStart);
  } else if (before == std::string::npos) {
    bytes.clear();
  } else {
    const std::size_t breakStart = before > 0 && bytes[before - 1] == '\r' ? before - 1 : before;
    bytes.erase(breakStart);
  }
}

std::optional<std::string> removeAttachmentLinks(std::string_view filename, std::string_view text) {
  const std::string key = FilenameKey::make(filename);
  const auto linkedOffsets = [&](std::string_view current) {
    std::vector<std::size_t> offsets;
    for (const NoteParser::AttachmentLink& link : NoteParser::attachmentReferences(current))
      if (FilenameKey::make(link.filename) == key) offsets.push_back(link.offset);
    std::sort(offsets.begin(), offsets.end(), std::greater<>());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
  };
  std::vector<std::size_t> offsets = linkedOffsets(text);
  if (offsets.empty()) return std::nullopt;
  std::string bytes(text);
  // Cutting may join pieces into a new link to the same file (a blank line between them gone);
  // each round makes the text shorter, so the rounds end.
  while (!offsets.empty()) {
    for (const std::size_t offset : offsets) {
      const std::optional<std::size_t> end = scanInlineLink(bytes, offset);
      if (!end)
        throw AutomationError(ErrorCode::internal,
                              "The link to " + std::string(filename) + " could not be removed");
      bytes.erase(offset, *end - offset);
      removeBlankLine(bytes, offset);
    }
    offsets = linkedOffsets(bytes);
  }
  return replacingInvalidUtf8(std::move(bytes));
}

}  // namespace kivo
