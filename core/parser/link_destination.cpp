#include "parser/link_destination.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace kivo {

namespace {

bool isBlank(char32_t c) { return c == U' ' || c == U'\t'; }

std::size_t skipBlanks(std::u32string_view s, std::size_t p) {
  while (p < s.size() && isBlank(s[p])) ++p;
  return p;
}

bool isAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isValidUtf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t length = 0;
    char32_t c = decodeScalarAt(s, pos, length);
    if (c == 0xFFFD && !(length == 3 && s.compare(pos, 3, "\xEF\xBF\xBD") == 0)) return false;
    pos += length;
  }
  return true;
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
    const double d = value.get<double>();
    // A whole number reads as an integer first.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
      return {std::to_string(static_cast<std::int64_t>(d))};
    return {doubleText(d)};
  }
  return {std::nullopt};
}

}  // namespace

std::optional<std::string> removingPercentEncoding(std::string_view text) {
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
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<LinkDestination::Parsed> LinkDestination::parse(std::u32string_view s,
                                                              std::size_t from) {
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
  const std::size_t afterDestination = p;
  p = skipBlanks(s, p);
  if (p >= n) return std::nullopt;
  if (p > afterDestination && (s[p] == U'"' || s[p] == U'\'' || s[p] == U'(')) {
    const char32_t closer = s[p] == U'(' ? U')' : s[p];
    std::size_t q = p + 1;
    while (q < n && s[q] != closer) {
      if (s[q] == U'\\' && q + 1 < n) ++q;
      ++q;
    }
    if (q >= n) return std::nullopt;
    p = skipBlanks(s, q + 1);
    if (p >= n) return std::nullopt;
  }
  if (s[p] != U')') return std::nullopt;
  return Parsed{std::u32string(s.substr(range.lower, range.size())), p + 1, range};
}

bool LinkDestination::isRelativePath(std::u32string_view d) {
  if (d.empty() || d[0] == U'#' || d[0] == U'/' || d[0] == U'?') return false;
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
  nlohmann::json object = nlohmann::json::parse(body, nullptr, false);
  if (!object.is_object()) return result;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (auto value = metadataValue(it.value()); value.text)
      result[it.key()] = std::move(*value.text);
  }
  return result;
}

}  // namespace kivo
