#include "parser/tag_scanner.h"

#include <unicode/uchar.h>

#include "foundation/search_unicode.h"
#include "parser/inline_scanner.h"

namespace kivo {

namespace {

bool mayPrecedeTag(char32_t c) { return isWhitespaceScalar(c) || c == U'(' || c == U'|'; }

// The scalar after "#" that lets a tag start: not whitespace, not another "#", and not the
// pieces of the keycap sign.
bool mayFollowHash(char32_t c) {
  return !isWhitespaceScalar(c) && c != U'#' && c != 0xFE0F && c != 0x20E3;
}

bool isTrailingTrim(char32_t c) { return c == U'+' || c == U':' || c == U'|'; }

}  // namespace

bool TagScanner::isTerminator(char32_t c) {
  if (c < 0x80) {
    switch (c) {
      case U'\t':
      case U'\n':
      case 0x0B:
      case 0x0C:
      case U'\r':
      case U' ':
      case U'"':
      case U'`':
      case U'!':
      case U'#':
      case U'\'':
      case U'(':
      case U')':
      case U'*':
      case U',':
      case U'.':
      case U';':
      case U'<':
      case U'=':
      case U'>':
      case U'?':
      case U'[':
      case U'\\':
      case U']':
      case U'{':
      case U'}':
      case U'~':
        return true;
      default:
        return false;
    }
  }
  if (isWhitespaceScalar(c)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

std::optional<std::size_t> TagScanner::closingHash(std::u32string_view s,
                                                   const std::vector<bool>& mask, std::size_t p,
                                                   bool tableRow) {
  const std::size_t n = s.size();
  for (std::size_t k = p + 1; k < n; ++k) {
    if (mask[k] || (tableRow && s[k] == U'|')) return std::nullopt;
    if (s[k] != U'#') continue;
    const char32_t before = s[k - 1];
    if (!isWhitespaceScalar(before) &&
        (k + 1 == n || isTerminator(s[k + 1]) || isTrailingTrim(s[k + 1])))
      return k;
    // Another tag starting here ends the attempt.
    if (mayPrecedeTag(before) && k + 1 < n && !mask[k + 1] && mayFollowHash(s[k + 1]))
      return std::nullopt;
  }
  return std::nullopt;
}

bool TagScanner::mayOpenTag(std::u32string_view s, std::size_t p) {
  return s[p] == U'#' && p + 1 < s.size() && (p == 0 || mayPrecedeTag(s[p - 1])) &&
         mayFollowHash(s[p + 1]);
}

bool TagScanner::mayHoldTag(std::u32string_view line) {
  for (std::size_t p = line.find(U'#'); p != std::u32string_view::npos; p = line.find(U'#', p + 1))
    if (mayOpenTag(line, p)) return true;
  return false;
}

bool TagScanner::mayHoldTag(std::string_view utf8) {
  // An ASCII byte is its own scalar; a byte of a longer sequence could be anything.
  for (std::size_t p = utf8.find('#'); p != std::string_view::npos; p = utf8.find('#', p + 1)) {
    if (p + 1 == utf8.size()) return false;
    const auto after = static_cast<unsigned char>(utf8[p + 1]);
    if (after < 0x80 && !mayFollowHash(after)) continue;
    if (p == 0) return true;
    const auto before = static_cast<unsigned char>(utf8[p - 1]);
    if (before >= 0x80 || mayPrecedeTag(before)) return true;
  }
  return false;
}

std::vector<TagScanner::Match> TagScanner::scan(std::u32string_view s,
                                                const std::vector<bool>& mask, bool tableRow) {
  std::vector<Match> matches;
  const std::size_t n = s.size();
  std::size_t p = 0;
  while (p < n) {
    if (!mayOpenTag(s, p) || mask[p] || mask[p + 1]) {
      ++p;
      continue;
    }
    if (auto k = closingHash(s, mask, p, tableRow)) {
      std::string name = normalizedPath(s, p + 1, *k);
      if (!name.empty()) matches.push_back({{p, *k + 1}, std::move(name)});
      p = *k + 1;
      continue;
    }
    std::size_t end = p + 1;
    while (end < n && !mask[end] && !isTerminator(s[end]) && !(tableRow && s[end] == U'|')) ++end;
    while (end > p + 1 && isTrailingTrim(s[end - 1])) --end;
    std::string name = normalizedPath(s, p + 1, end);
    if (!name.empty() && hasNonNumericScalar(name) && hasNonSeparatorScalar(name))
      matches.push_back({{p, end}, std::move(name)});
    p = end > p ? end : p + 1;
  }
  return matches;
}

std::string TagScanner::normalizedPath(std::u32string_view s, std::size_t from, std::size_t to) {
  std::string path;
  std::size_t i = from;
  while (i <= to) {
    std::size_t partEnd = i;
    while (partEnd < to && s[partEnd] != U'/') ++partEnd;
    // One part: trimmed, inner whitespace runs as one space.
    std::string part;
    bool pendingSpace = false;
    for (std::size_t k = i; k < partEnd; ++k) {
      if (isWhitespaceScalar(s[k])) {
        if (!part.empty()) pendingSpace = true;
        continue;
      }
      if (pendingSpace) part.push_back(' ');
      pendingSpace = false;
      appendUtf8(part, s[k]);
    }
    if (!part.empty()) {
      if (!path.empty()) path.push_back('/');
      path += part;
    }
    i = partEnd + 1;
  }
  return path;
}

std::vector<std::string> TagScanner::ancestorPaths(std::string_view path) {
  std::vector<std::string> result;
  std::string prefix;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) {
      if (!prefix.empty()) prefix.push_back('/');
      prefix.append(path.substr(i, slash - i));
      result.push_back(prefix);
    }
    i = slash + 1;
  }
  return result;
}

std::vector<std::string> TagScanner::tagNames(std::string_view text) {
  const std::u32string scalars = decodeScalars(text);
  const InlineScan scan = InlineScanner::scan(scalars, false, false);
  std::vector<std::string> names;
  for (Match& m : TagScanner::scan(scalars, scan.mask, false)) names.push_back(std::move(m.name));
  return names;
}

bool hasNonNumericScalar(std::string_view text) {
  for (char32_t c : detail::searchScalars(text))
    if (!((c >= U'0' && c <= U'9') || c == U'.' || c == U'/' || c == U':')) return true;
  return false;
}

bool hasNonSeparatorScalar(std::string_view text) {
  for (char32_t c : detail::searchScalars(text))
    if (c != U'-' && c != U'.' && c != U'/') return true;
  return false;
}

}  // namespace kivo
