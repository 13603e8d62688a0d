#include "store/tag_text.h"

#include "foundation/collapse_whitespace.h"

namespace kivo {

bool isEmptyLine(std::u32string_view s, std::size_t start) {
  const std::size_t n = s.size();
  std::size_t p = start;
  auto skipWhitespace = [&] {
    while (p < n && isWhitespaceScalar(s[p])) ++p;
  };
  skipWhitespace();
  if (p >= n) return true;
  if (s[p] == U'-' || s[p] == U'*' || s[p] == U'+') {
    ++p;
  } else if (s[p] >= U'0' && s[p] <= U'9') {
    while (p < n && s[p] >= U'0' && s[p] <= U'9') ++p;
    if (p >= n || (s[p] != U'.' && s[p] != U')')) return false;
    ++p;
  } else {
    return false;
  }
  if (p >= n) return true;
  if (!isWhitespaceScalar(s[p])) return false;
  skipWhitespace();
  if (n - p > 2 && s[p] == U'[' && (s[p + 1] == U' ' || s[p + 1] == U'x' || s[p + 1] == U'X') &&
      s[p + 2] == U']')
    p += 3;
  skipWhitespace();
  return p >= n;
}

}  // namespace kivo
