#include "automation/search_match_counter.h"

#include <algorithm>

#include "foundation/canonical_key.h"
#include "foundation/search_unicode.h"
#include "foundation/text_normalization.h"
#include "foundation/utf8.h"
#include "parser/note_parser.h"

namespace kivo {

namespace {

// Folded bytes and, per byte, the input scalar it came from.
struct Folded {
  std::string bytes;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> ends;
};

// ASCII letters lower-cased byte by byte; any other scalar lower-cased on its own, with the
// sharp s written "ss" when asked. Diacritics stay.
Folded foldedBytes(std::string_view text, bool expandSharpS) {
  Folded out;
  out.bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const detail::Utf8Scalar scalar = detail::decodeUtf8(text, i);
    std::string piece;
    if (scalar.value < 0x80) {
      const char c = text[i];
      piece = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      piece = detail::searchLowercased(text.substr(i, scalar.length));
      if (expandSharpS && piece == "\xC3\x9F") piece = "ss";
    }
    for (char byte : piece) {
      out.bytes += byte;
      out.starts.push_back(i);
      out.ends.push_back(i + scalar.length);
    }
    i += scalar.length;
  }
  return out;
}

bool isWordCharacter(char32_t c) { return c == U'_' || detail::isAlphanumericScalar(c); }

bool isWordLike(std::string_view text) {
  bool word = false;
  for (char32_t c : detail::searchScalars(text)) {
    if (isWhitespaceScalar(c)) return false;
    word = word || isWordCharacter(c);
  }
  return word;
}

// The scalar that ends just before `at` in UTF-8 bytes.
char32_t scalarBefore(std::string_view bytes, std::size_t at) {
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) --start;
  return detail::decodeUtf8(bytes, start).value;
}

void matchRanges(std::string_view needle, const Folded& text, bool wholeWord,
                 std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  const std::string_view bytes(text.bytes);
  if (needle.size() > bytes.size()) return;
  std::size_t i = 0;
  while (i + needle.size() <= bytes.size()) {
    const std::size_t at = bytes.find(needle, i);
    if (at == std::string_view::npos) return;
    const std::size_t end = at + needle.size();
    const bool accepted =
        !wholeWord ||
        ((at == 0 || !isWordCharacter(scalarBefore(bytes, at))) &&
         (end == bytes.size() || !isWordCharacter(detail::decodeUtf8(bytes, end).value)));
    if (accepted) {
      ranges.emplace_back(text.starts[at], text.ends[end - 1]);
      i = end;
    } else {
      i = at + 1;
    }
  }
}

std::size_t regionCount(std::vector<std::pair<std::size_t, std::size_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::size_t regions = 0;
  std::optional<std::size_t> runningEnd;
  for (const auto& [start, end] : ranges) {
    if (runningEnd && start < *runningEnd) {
      runningEnd = std::max(*runningEnd, end);
    } else {
      ++regions;
      runningEnd = end;
    }
  }
  return regions;
}

bool holds(const std::vector<SearchMatchCounter::Needle>& needles,
           const SearchMatchCounter::Needle& needle) {
  return std::find(needles.begin(), needles.end(), needle) != needles.end();
}

}  // namespace

void SearchMatchCounter::collectNeedles(const SearchExpr& expr, std::vector<Needle>& needles) {
  Needle needle;
  switch (expr.kind) {
    case SearchExpr::Kind::term:
      needle = {expr.text, false, std::nullopt};
      break;
    case SearchExpr::Kind::phrase:
      needle = {expr.text, true, std::nullopt};
      break;
    case SearchExpr::Kind::tag:
      if (expr.mode == TagMode::subtagsOnly)
        needle = {"/" + expr.text, false, std::nullopt};
      else
        needle = {expr.text, false, expr.mode};
      break;
    case SearchExpr::Kind::special:
    case SearchExpr::Kind::not_:
      return;
    case SearchExpr::Kind::and_:
    case SearchExpr::Kind::or_:
      for (const SearchExpr& child : expr.children) collectNeedles(child, needles);
      return;
  }
  if (!holds(needles, needle)) needles.push_back(std::move(needle));
}

std::size_t SearchMatchCounter::count(const std::vector<Needle>& needles, std::string_view text) {
  if (needles.empty() || text.empty()) return 0;
  const std::string composed = TextNormalization::composed(text);
  std::optional<Folded> plain, expanded;
  std::optional<std::vector<std::pair<std::string, ByteRange>>> tags;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const Needle& needle : needles) {
    if (needle.tag) {
      if (!tags) tags = NoteParser::tagByteRanges(composed);
      const std::string key = CanonicalKey::make(needle.text);
      for (const auto& [name, range] : *tags) {
        const std::string occurrence = CanonicalKey::make(name);
        const bool below =
            *needle.tag == TagMode::withDescendants && occurrence.size() > key.size() &&
            occurrence.compare(0, key.size(), key) == 0 && occurrence[key.size()] == '/';
        if (occurrence == key || below) ranges.emplace_back(range.lower, range.upper);
      }
      continue;
    }
    const std::string composedNeedle = TextNormalization::composed(needle.text);
    std::string folded = foldedBytes(composedNeedle, false).bytes;
    if (folded.empty()) continue;
    const bool sharpS =
        folded.find("ss") != std::string::npos || folded.find("\xC3\x9F") != std::string::npos;
    const Folded* target = nullptr;
    if (sharpS) {
      folded = foldedBytes(composedNeedle, true).bytes;
      if (!expanded) expanded = foldedBytes(composed, true);
      target = &*expanded;
    } else {
      if (!plain) plain = foldedBytes(composed, false);
      target = &*plain;
    }
    matchRanges(folded, *target, needle.isPhrase && isWordLike(folded), ranges);
  }
  return regionCount(std::move(ranges));
}

}  // namespace kivo
