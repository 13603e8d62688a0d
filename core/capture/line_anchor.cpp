#include "capture/line_anchor.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "foundation/utf8.h"
#include "parser/scalar_text.h"

namespace kivo {

namespace {

constexpr std::size_t kDisplayCharacters = 200;

bool isBlank(char32_t c) { return c == U' ' || c == U'\t'; }

std::size_t skipBlanks(std::u32string_view s, std::size_t p, std::size_t end) {
  while (p < end && isBlank(s[p])) ++p;
  return p;
}

}  // namespace

std::string fnv1a32Hex(std::string_view bytes) noexcept {
  std::uint32_t value = 2166136261u;
  for (char byte : bytes) {
    value ^= static_cast<unsigned char>(byte);
    value *= 16777619u;
  }
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", value);
  return std::string(digits, 8);
}

std::optional<ByteRange> TextLines::range(std::int64_t line) {
  if (line < 1 || !reach(line)) return std::nullopt;
  const std::size_t start = starts_[static_cast<std::size_t>(line - 1)];
  std::size_t end = text_.find('\n', start);
  if (end == std::string_view::npos) end = text_.size();
  if (end > start && text_[end - 1] == '\r') --end;
  return ByteRange{start, end};
}

bool TextLines::reach(std::int64_t line) {
  while (static_cast<std::int64_t>(starts_.size()) < line) {
    if (exhausted_) return false;
    const std::size_t feed = text_.find('\n', starts_.back());
    if (feed == std::string_view::npos) {
      exhausted_ = true;
      return false;
    }
    starts_.push_back(feed + 1);
  }
  return true;
}

std::optional<ByteRange> LineAnchor::lineRange(std::int64_t line, std::string_view text) {
  return TextLines(text).range(line);
}

std::optional<std::string> LineAnchor::lineText(std::int64_t line, std::string_view text) {
  auto range = lineRange(line, text);
  if (!range) return std::nullopt;
  return std::string(text.substr(range->lower, range->upper - range->lower));
}

std::optional<LineAnchor> LineAnchor::make(std::int64_t line, std::string_view text) {
  auto range = lineRange(line, text);
  if (!range) return std::nullopt;
  return LineAnchor{line, fnv1a32Hex(text.substr(range->lower, range->upper - range->lower))};
}

std::optional<LineAnchor> LineAnchor::make(Utf16Offset caret, std::string_view text) {
  if (caret.value < 0) return std::nullopt;
  // Count line feeds among the first `caret` code units. An offset between the halves of a
  // surrogate pair lies inside that scalar's line.
  std::int64_t units = 0;
  std::int64_t line = 1;
  std::size_t pos = 0;
  while (units < caret.value) {
    if (pos == text.size()) return std::nullopt;
    const auto scalar = detail::decodeUtf8(text, pos);
    if (scalar.value == U'\n') ++line;
    units += detail::utf16Units(scalar.value);
    pos += scalar.length;
  }
  return make(line, text);
}

std::optional<std::int64_t> LineAnchor::resolve(const LineAnchor& anchor, std::string_view text) {
  TextLines lines(text);
  auto matches = [&](std::int64_t line) {
    auto range = lines.range(line);
    return range &&
           fnv1a32Hex(text.substr(range->lower, range->upper - range->lower)) == anchor.hash;
  };
  if (matches(anchor.line)) return anchor.line;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t d = 1; d <= kSearchDistance; ++d) {
    // Lines start at 1, so numbers past either end of int64 name no line anyway.
    if (anchor.line > kMin + d && matches(anchor.line - d)) return anchor.line - d;
    if (anchor.line <= kMax - d && matches(anchor.line + d)) return anchor.line + d;
  }
  return std::nullopt;
}

std::optional<std::int64_t> LineAnchor::lineStartOffset(std::int64_t line, std::string_view text) {
  auto range = lineRange(line, text);
  if (!range) return std::nullopt;
  // A line starts after a line feed, never inside a scalar.
  std::int64_t units = 0;
  for (std::size_t pos = 0; pos < range->lower;) {
    const auto scalar = detail::decodeUtf8(text, pos);
    units += detail::utf16Units(scalar.value);
    pos += scalar.length;
  }
  return units;
}

bool LineAnchor::isWellFormedHash(std::string_view hash) noexcept {
  if (hash.size() != 8) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

nlohmann::ordered_json LineAnchor::json() const { return {{"line", line}, {"hash", hash}}; }

LineAnchor LineAnchor::fromJson(const nlohmann::json& json) {
  using Kind = LineAnchorDecodingError::Kind;
  if (!json.is_object())
    throw LineAnchorDecodingError(Kind::typeMismatch, "", "a line anchor is not an object");
  const auto member = [&](const char* key) -> const nlohmann::json& {
    const auto found = json.find(key);
    if (found == json.end())
      throw LineAnchorDecodingError(Kind::keyNotFound, key,
                                    std::string("a line anchor has no \"") + key + "\"");
    if (found->is_null())
      throw LineAnchorDecodingError(Kind::valueNotFound, key,
                                    std::string("a line anchor's \"") + key + "\" is null");
    return *found;
  };
  const nlohmann::json& line = member("line");
  const nlohmann::json& hash = member("hash");
  // Whole numbers only; an unsigned one must still fit the signed field.
  if (!line.is_number_integer())
    throw LineAnchorDecodingError(Kind::typeMismatch, "line",
                                  "a line anchor's \"line\" is not a whole number");
  if (line.is_number_unsigned() &&
      line.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw LineAnchorDecodingError(Kind::dataCorrupted, "line",
                                  "a line anchor's \"line\" does not fit 64 bits");
  if (!hash.is_string())
    throw LineAnchorDecodingError(Kind::typeMismatch, "hash",
                                  "a line anchor's \"hash\" is not a text");
  return LineAnchor{line.get<std::int64_t>(), hash.get<std::string>()};
}

std::string lineDisplayText(std::string_view line) {
  const std::u32string scalars = decodeScalars(line);
  const std::u32string_view s = scalars;
  const std::size_t end = NoteParser::trimmedEnd(s);
  std::size_t start = skipBlanks(s, 0, end);
  if (auto bullet = NoteParser::bulletMarker(s, start, end)) {
    start = *bullet;
    if (auto task = NoteParser::taskMarker(s, start, end)) start = task->position;
  } else if (auto ordered = NoteParser::orderedMarker(s, start, end)) {
    start = *ordered;
  }
  std::size_t stop = end;
  if (auto heading = NoteParser::atxHeading(s, start, end)) {
    start = heading->contentStart;
    stop = heading->contentEnd;
  }
  if (start >= stop) return {};
  return characterPrefix(encodeUtf8(s.substr(start, stop - start)), kDisplayCharacters);
}

}  // namespace kivo
