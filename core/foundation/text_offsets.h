#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/error.h"

namespace kivo {

class TextOffsetError : public Error {
 public:
  enum class Kind {
    outOfBounds,   // negative, or past the end of the text
    splitsScalar,  // inside one scalar: between surrogate halves, or inside a UTF-8 sequence
  };
  explicit TextOffsetError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  bool operator==(const TextOffsetError& other) const noexcept { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

// Positions in UTF-8 text as the editor counts them (UTF-16 code units) and as automation counts
// them (UTF-8 bytes). Grapheme clusters play no part: a cut before a combining mark is valid.
struct TextOffsets {
  TextOffsets() = delete;

  // UTF-8 byte offset of the position `utf16Offset` code units into `text`.
  static std::int64_t utf8Offset(std::int64_t utf16Offset, std::string_view text);
  // UTF-16 offset of the position `utf8Offset` bytes into `text`.
  static std::int64_t utf16Offset(std::int64_t utf8Offset, std::string_view text);
  // Whether `utf16Offset` lies within the text and not between the halves of a surrogate pair.
  static bool isScalarBoundary(std::int64_t utf16Offset, std::string_view text) noexcept;
};

}  // namespace kivo
