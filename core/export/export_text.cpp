/*
 * Edits a note's Markdown as raw bytes, at offsets the parser found in the untouched text. Both
 * rewrites work from the end of the text to its start, so an edit does not move the offsets still
 * to be used. Removing tags turns whole lines and single tags into one list of edits, sorts it and
 * applies it. Changed text is decoded and encoded again at the end.
 */
#include "export/export_text.h"

#include <algorithm>
#include <vector>

#include "parser/note_parser.h"

namespace kivo {

namespace {

struct Edit {
  enum class Kind { line, tag };
  Kind kind;
  ByteRange range;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Cutting at the parser's offsets leaves whole scalars; bytes that were not UTF-8 to begin with
// still become U+FFFD, as any decoding of the result would make them.
std::string decoded(const std::string& bytes) { return encodeUtf8(decodeScalars(bytes)); }

// The range excludes the line break. The break after the line goes with it; a last line without
// one takes the break before it, as "\n" or "\r\n". So "a\n#x" becomes "a".
void removeLine(std::string& bytes, ByteRange range) {
  const std::size_t n = bytes.size();
  const std::size_t lo = std::min(range.lower, n);
  const std::size_t hi = std::min(range.upper, n);
  if (hi < n && bytes[hi] == '\n') {
    bytes.erase(lo, hi + 1 - lo);
  } else if (lo > 0 && bytes[lo - 1] == '\n') {
    const std::size_t from = lo >= 2 && bytes[lo - 2] == '\r' ? lo - 2 : lo - 1;
    bytes.erase(from, hi - from);
  } else {
    bytes.erase(lo, hi - lo);
  }
}

void removeTag(std::string& bytes, ByteRange range) {
  const std::size_t n = bytes.size();
  // Offsets are held to the current size, since earlier edits have already shortened the text.
  std::size_t lo = std::min(range.lower, n);
  std::size_t hi = std::min(std::max(range.upper, lo), n);
  const bool hasBefore = lo > 0;
  const char p = hasBefore ? bytes[lo - 1] : '\0';
  if (hi < n) {
    const char q = bytes[hi];
    if (q == ' ' || q == '\t') {
      // In "a #x b" the blank after the tag goes, leaving "a b". In "(#x b" the blank stays, as
      // none stands before the tag.
      if (lo == 0 || p == '\n' || isBlank(p)) ++hi;
    } else if (q == '\n' || q == '\r') {
      if (hasBefore && isBlank(p)) --lo;
    }
  } else if (hasBefore && isBlank(p)) {
    --lo;
  }
  bytes.erase(lo, hi - lo);
}

}  // namespace

std::string ExportText::removingTags(std::string_view text) {
  const std::vector<std::pair<std::string, ByteRange>> tags = NoteParser::tagByteRanges(text);
  if (tags.empty()) return std::string(text);
  const std::vector<std::size_t> starts = NoteParser::lineStartOffsets(text);
  const std::vector<int> tagOnly = NoteParser::tagOnlyLines(text);

  std::vector<Edit> edits;
  for (int line : tagOnly) {
    const auto index = static_cast<std::size_t>(line);
    if (index >= starts.size()) continue;
    const std::size_t end = index + 1 < starts.size() ? starts[index + 1] - 1 : text.size();
    edits.push_back({Edit::Kind::line, {starts[index], end}});
  }
  for (const auto& [name, range] : tags) {
    const auto after = std::upper_bound(starts.begin(), starts.end(), range.lower);
    const int line = after == starts.begin() ? 0 : static_cast<int>(after - starts.begin()) - 1;
    if (std::binary_search(tagOnly.begin(), tagOnly.end(), line)) continue;
    edits.push_back({Edit::Kind::tag, range});
  }
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.range.lower > b.range.lower; });

  std::string bytes(text);
  for (const Edit& edit : edits) {
    if (edit.kind == Edit::Kind::line) {
      removeLine(bytes, edit.range);
    } else {
      removeTag(bytes, edit.range);
    }
  }
  return decoded(bytes);
}

std::string ExportText::prefixingAttachmentLinks(std::string_view text, std::string_view prefix) {
  const auto links = NoteParser::attachmentLinks(text);
  if (links.empty() || prefix.empty()) return std::string(text);
  std::string bytes(text);
  // Going backwards relies on the links being in text order.
  for (auto it = links.rbegin(); it != links.rend(); ++it)
    bytes.insert(std::min(it->second.lower, bytes.size()), prefix);
  return decoded(bytes);
}

}  // namespace kivo
