/*
 * Reads what follows the "(" of a Markdown link and the JSON options comment that may come after
 * the link, using scalar positions within one line. parse takes an angle-bracketed or bare
 * destination, an optional title and the closing ")"; the `end` it returns is where
 * metadataCommentStart and metadata begin looking. A LineMemo passed to successive parse calls on
 * a line carries state between them. The percent decoders work on byte strings, and parse itself
 * leaves escapes undecoded.
 */
#include "parser/link_destination.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "foundation/ascii.h"
#include "foundation/utf8.h"

namespace kivo {

namespace {

bool isBlank(char32_t c) { return c == U' ' || c == U'\t'; }

std::size_t skipBlanks(std::u32string_view s, std::size_t p) {
  while (p < s.size() && isBlank(s[p])) ++p;
  return p;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string doubleText(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

LinkDestination::MetadataValue metadataValue(const nlohmann::json& value) {
  if (value.is_string()) return {value.get<std::string>()};
  if (value.is_boolean()) return {value.get<bool>() ? "true" : "false"};
  if (value.is_number_integer()) return {value.dump()};
  if (value.is_number_float()) {
    // 2.0 gives "2" and 2.5 gives "2.5", while 1e30 lies outside the bounds and keeps its floating
    // form. The bounds stay within the int64 range because casting a larger double is undefined.
    const double d = value.get<double>();
    // A whole number reads as an integer first.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
      return {std::to_string(static_cast<std::int64_t>(d))};
    return {doubleText(d)};
  }
  return {std::nullopt};
}

}  // namespace

std::optional<std::string> percentDecodedBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%20" gives 2 * 16 + 0 = 32, a space. Output is not scanned again, so "%2541" becomes "%41".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> removingPercentEncoding(std::string_view text) {
  std::optional<std::string> out = percentDecodedBytes(text);
  // Validity is judged on the whole result because one character can span several escapes:
  // "%C3%A9" is valid only as a pair, while "%FF" decodes but is refused here.
  if (!out || !detail::isValidUtf8(*out)) return std::nullopt;
  return out;
}

// A bare destination read starts right after "(" or a blank, never inside a backslash pair, so
// one walk over the line from its start sees every read's scalars the same way: the read from x
// ends at the first ")" back at x's depth, or at the stretch's end when the depth is x's again.
void LinkDestination::LineMemo::buildBareTable() {
  const std::u32string_view s = line_;
  const std::size_t n = s.size();
  constexpr std::size_t none = SIZE_MAX;
  depth_.assign(n, 0);
  closeAtSameDepth_.assign(n, none);
  stretchEnd_.assign(n, n);
  std::vector<bool> fresh(n, false);
  std::ptrdiff_t depth = 0;
  for (std::size_t i = 0; i < n;) {
    fresh[i] = true;
    depth_[i] = depth;
    const char32_t c = s[i];
    if (c == U'\\' && i + 1 < n) {
      // The escaped scalar is not marked fresh, so an escaped paren or blank neither changes the
      // depth nor ends a stretch, as in parse's own loop.
      depth_[i + 1] = depth;
      i += 2;
      continue;
    }
    if (c == U'(') ++depth;
    if (c == U')') --depth;
    ++i;
  }
  finalDepth_ = depth;
  std::map<std::ptrdiff_t, std::size_t> nearestClose;
  std::size_t end = n;
  // Walking backwards keeps the next ")" for each depth at hand. In "a(b)c)" the ")" at 3 is filed
  // under depth 1 and the one at 5 under depth 0, so a read from 0 ends at 5.
  for (std::size_t k = n; k-- > 0;) {
    if (!fresh[k]) {
      stretchEnd_[k] = end;
      continue;
    }
    if (isWhitespaceScalar(s[k])) {
      // A bare destination cannot cross whitespace, so reads starting to the left must not find
      // closers to the right.
      nearestClose.clear();
      end = k;
      stretchEnd_[k] = k;
      closeAtSameDepth_[k] = none;
      continue;
    }
    if (s[k] == U')') nearestClose[depth_[k]] = k;
    auto it = nearestClose.find(depth_[k]);
    closeAtSameDepth_[k] = it == nearestClose.end() ? none : it->second;
    stretchEnd_[k] = end;
  }
  hasBareTable_ = true;
}

// For `(a.png "x")` read from 1, the destination is [1, 6), the title's quotes stand at 7 and 9,
// and the ")" at 10 makes `end` 11. An unclosed title or a missing ")" gives none.
std::optional<LinkDestination::Parsed> LinkDestination::parse(std::u32string_view s,
                                                              std::size_t from, LineMemo* memo) {
  const std::size_t n = s.size();
  std::size_t p = skipBlanks(s, from);
  if (p >= n) return std::nullopt;
  ScalarRange range;
  if (s[p] == U'<') {
    std::size_t q = p + 1;
    while (q < n && s[q] != U'>') {
      if (s[q] == U'<') return std::nullopt;
      ++q;
    }
    if (q >= n) return std::nullopt;
    range = {p + 1, q};
    p = q + 1;
  } else {
    // Lines with many links read their destinations from one table.
    if (memo && !memo->hasBareTable_ && ++memo->bareReads_ > 4) memo->buildBareTable();
    if (memo && memo->hasBareTable_) {
      std::size_t q = memo->closeAtSameDepth_[p];
      // With no matching ")" in the stretch, the read stops at whitespace or the line end and
      // counts only if its parens balance: "a(b c)" fails because the depth at the blank is 1.
      if (q == SIZE_MAX || q > memo->stretchEnd_[p]) {
        q = memo->stretchEnd_[p];
        const std::ptrdiff_t depthAtEnd = q < n ? memo->depth_[q] : memo->finalDepth_;
        if (depthAtEnd != memo->depth_[p]) return std::nullopt;
      }
      range = {p, q};
      p = q;
    } else {
      std::size_t q = p;
      int depth = 0;
      while (q < n) {
        const char32_t c = s[q];
        if (c == U'\\' && q + 1 < n) {
          q += 2;
          continue;
        }
        if (c == U'(') {
          ++depth;
        } else if (c == U')') {
          if (depth == 0) break;
          --depth;
        } else if (isWhitespaceScalar(c)) {
          break;
        }
        ++q;
      }
      if (depth != 0) return std::nullopt;
      range = {p, q};
      p = q;
    }
  }
  const std::size_t afterDestination = p;
  p = skipBlanks(s, p);
  if (p >= n) return std::nullopt;
  // A title needs a blank before it, so `<a>"x"` falls through to the ")" test and fails there.
  if (p > afterDestination && (s[p] == U'"' || s[p] == U'\'' || s[p] == U'(')) {
    const char32_t closer = s[p] == U'(' ? U')' : s[p];
    const int slot = closer == U'"' ? 0 : closer == U'\'' ? 1 : 2;
    // A read for this closer that found none also covers every later start.
    if (memo && p + 1 >= memo->titleFailedFrom_[slot]) return std::nullopt;
    std::size_t q = p + 1;
    while (q < n && s[q] != closer) {
      if (s[q] == U'\\' && q + 1 < n) ++q;
      ++q;
    }
    if (q >= n) {
      if (memo) memo->titleFailedFrom_[slot] = std::min(memo->titleFailedFrom_[slot], p + 1);
      return std::nullopt;
    }
    p = skipBlanks(s, q + 1);
    if (p >= n) return std::nullopt;
  }
  if (s[p] != U')') return std::nullopt;
  return Parsed{std::u32string(s.substr(range.lower, range.size())), p + 1, range};
}

bool LinkDestination::isRelativePath(std::u32string_view d) {
  if (d.empty() || d[0] == U'#' || d[0] == U'/' || d[0] == U'?') return false;
  // A run of scheme characters ended by ":" means an absolute URL, such as "mailto:x". "a/b:c"
  // stays relative because "/" stops the run before the colon.
  if (isAsciiLetter(d[0])) {
    std::size_t i = 1;
    while (i < d.size() && (isAsciiLetter(d[i]) || isAsciiDigit(d[i]) || d[i] == U'+' ||
                            d[i] == U'-' || d[i] == U'.'))
      ++i;
    if (i < d.size() && d[i] == U':') return false;
  }
  return true;
}

std::optional<std::size_t> LinkDestination::metadataCommentStart(std::u32string_view s,
                                                                 std::size_t end) {
  const std::size_t q = skipBlanks(s, end);
  if (q + 4 > s.size() || s.substr(q, 4) != U"<!--") return std::nullopt;
  std::size_t p = q + 4;
  while (p < s.size() && isWhitespaceScalar(s[p])) ++p;
  // Only the opening "{" is checked, so an unclosed comment or bad JSON still gets a position
  // here, while metadata returns an empty map for it.
  if (p < s.size() && s[p] == U'{') return q;
  return std::nullopt;
}

std::map<std::string, std::string> LinkDestination::metadata(std::u32string_view s,
                                                             std::size_t end) {
  std::map<std::string, std::string> result;
  const std::size_t q = skipBlanks(s, end);
  if (q + 4 > s.size() || s.substr(q, 4) != U"<!--") return result;
  const std::size_t close = indexOfScalars(U"-->", s, q + 4);
  if (close == std::u32string_view::npos) return result;
  const std::string body = encodeUtf8(s.substr(q + 4, close - (q + 4)));
  // With exceptions turned off, malformed JSON gives a discarded value, which fails the object
  // test below instead of throwing.
  nlohmann::json object = nlohmann::json::parse(body, nullptr, false);
  if (!object.is_object()) return result;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Values without a text form are left out: {"width":300,"alt":null} yields only width, as
    // "300".
    if (auto value = metadataValue(it.value()); value.text)
      result[it.key()] = std::move(*value.text);
  }
  return result;
}

}  // namespace kivo
