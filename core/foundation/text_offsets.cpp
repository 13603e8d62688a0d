#include "foundation/text_offsets.h"

#include "foundation/utf8.h"

namespace kivo {

namespace {

const char* describe(TextOffsetError::Kind kind) {
  switch (kind) {
    case TextOffsetError::Kind::outOfBounds:
      return "The offset lies outside the text.";
    case TextOffsetError::Kind::splitsScalar:
      return "The offset falls inside a character's encoding.";
  }
  return "";
}

enum class Walk { reached, inside, pastEnd };

// Walks `text` until `utf16Target` code units are behind; `bytes` is where it stopped.
Walk walkUtf16(std::string_view text, std::int64_t utf16Target, std::size_t& bytes) {
  std::size_t pos = 0;
  std::int64_t units = 0;
  while (units < utf16Target) {
    if (pos == text.size()) return Walk::pastEnd;
    std::size_t run = detail::asciiRun(text, pos, static_cast<std::size_t>(utf16Target - units));
    if (run > 0) {
      pos += run;
      units += static_cast<std::int64_t>(run);
      continue;
    }
    auto scalar = detail::decodeUtf8(text, pos);
    int width = detail::utf16Units(scalar.value);
    if (units + width > utf16Target) return Walk::inside;
    units += width;
    pos += scalar.length;
  }
  bytes = pos;
  return Walk::reached;
}

}  // namespace

TextOffsetError::TextOffsetError(Kind kind) : Error(describe(kind)), kind_(kind) {}

std::int64_t TextOffsets::utf8Offset(std::int64_t utf16Offset, std::string_view text) {
  if (utf16Offset < 0) throw TextOffsetError(TextOffsetError::Kind::outOfBounds);
  std::size_t bytes = 0;
  switch (walkUtf16(text, utf16Offset, bytes)) {
    case Walk::reached:
      return static_cast<std::int64_t>(bytes);
    case Walk::inside:
      throw TextOffsetError(TextOffsetError::Kind::splitsScalar);
    case Walk::pastEnd:
      break;
  }
  throw TextOffsetError(TextOffsetError::Kind::outOfBounds);
}

std::int64_t TextOffsets::utf16Offset(std::int64_t utf8Offset, std::string_view text) {
  if (utf8Offset < 0 || static_cast<std::uint64_t>(utf8Offset) > text.size()) {
    throw TextOffsetError(TextOffsetError::Kind::outOfBounds);
  }
  const auto target = static_cast<std::size_t>(utf8Offset);
  std::size_t pos = 0;
  std::int64_t units = 0;
  while (pos < target) {
    std::size_t run = detail::asciiRun(text, pos, target - pos);
    if (run > 0) {
      pos += run;
      units += static_cast<std::int64_t>(run);
      continue;
    }
    auto scalar = detail::decodeUtf8(text, pos);
    if (pos + scalar.length > target) throw TextOffsetError(TextOffsetError::Kind::splitsScalar);
    pos += scalar.length;
    units += detail::utf16Units(scalar.value);
  }
  return units;
}

bool TextOffsets::isScalarBoundary(std::int64_t utf16Offset, std::string_view text) noexcept {
  if (utf16Offset < 0) return false;
  std::size_t bytes = 0;
  return walkUtf16(text, utf16Offset, bytes) == Walk::reached;
}

}  // namespace kivo
