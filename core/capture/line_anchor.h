#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "parser/note_parser.h"

namespace kivo {

// A caret position counted in UTF-16 code units, as the editor counts it.
struct Utf16Offset {
  std::int64_t value = 0;
};

// The lines of a text, cut at line feeds, found as far as they are asked for: asking for lines
// in increasing order walks the text once.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : text_(text) {}
  // Byte range of the line's text (from 1) without its line feed and one carriage return
  // before it; nothing when the text has fewer lines.
  std::optional<ByteRange> range(std::int64_t line);

 private:
  bool reach(std::int64_t line);

  std::string_view text_;
  std::vector<std::size_t> starts_{0};
  bool exhausted_ = false;
};

// 32-bit FNV-1a over the bytes, as 8 lower-case hexadecimal digits.
std::string fnv1a32Hex(std::string_view bytes) noexcept;

// A JSON value that does not read as a line anchor; `key` is the member at fault, empty for
// the value as a whole.
class LineAnchorDecodingError : public Error {
 public:
  enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };
  LineAnchorDecodingError(Kind kind, std::string key, std::string description)
      : Error(std::move(description)), kind_(kind), key_(std::move(key)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& key() const noexcept { return key_; }

 private:
  Kind kind_;
  std::string key_;
};

// One line of a note named so that it can be found again after edits: its 1-based number and
// the hash of its text when the anchor was made. Lines are cut at line feeds only; a line's text
// leaves out its line feed and one carriage return before it.
struct LineAnchor {
  std::int64_t line = 0;
  std::string hash;

  bool operator==(const LineAnchor&) const = default;

  // How far from its own number an anchor looks for its line.
  static constexpr std::int64_t kSearchDistance = 50;

  // The anchor of a line, or nothing when the line does not exist.
  static std::optional<LineAnchor> make(std::int64_t line, std::string_view text);
  // The anchor of the line holding the caret, or nothing when the offset is below 0 or past
  // the text's UTF-16 length. An offset right after a line feed belongs to the next line.
  static std::optional<LineAnchor> make(Utf16Offset caret, std::string_view text);
  // Where the anchored line is now: its own number when the hash still matches there, else the
  // nearest line within kSearchDistance with that hash (the earlier one at equal distance).
  static std::optional<std::int64_t> resolve(const LineAnchor& anchor, std::string_view text);

  // Byte range of the line's text within `text`.
  static std::optional<ByteRange> lineRange(std::int64_t line, std::string_view text);
  static std::optional<std::string> lineText(std::int64_t line, std::string_view text);
  // UTF-16 offset of the line's start.
  static std::optional<std::int64_t> lineStartOffset(std::int64_t line, std::string_view text);
  // Exactly 8 characters, each 0-9 or a-f.
  static bool isWellFormedHash(std::string_view hash) noexcept;

  // {"line": Int, "hash": String}. Decoding reads the two keys strictly (other keys are
  // ignored) and leaves judging the hash to the user of the anchor.
  nlohmann::ordered_json json() const;
  static LineAnchor fromJson(const nlohmann::json& json);
};

// A line as screens and notifications show it: trailing white space, leading blanks, a bullet
// with its to-do box or an ordered-list marker, and heading marks removed, cut to 200
// user-perceived characters. Empty when nothing remains.
std::string lineDisplayText(std::string_view line);

}  // namespace kivo

template <>
struct std::hash<kivo::LineAnchor> {
  std::size_t operator()(const kivo::LineAnchor& anchor) const noexcept {
    return std::hash<std::int64_t>()(anchor.line) * 31 + std::hash<std::string>()(anchor.hash);
  }
};
