/*
 * Walks UTF-8 text one scalar at a time to collapse or trim whitespace, copying or slicing the
 * kept bytes as they are. collapseWhitespace tests with isWhitespaceScalar, trimmed with the
 * caller's predicate, and both advance by the length decodeUtf8 reports.
 */
#include "foundation/collapse_whitespace.h"

#include <unicode/uchar.h>

#include "foundation/utf8.h"

namespace kivo {

bool isWhitespaceScalar(char32_t scalar) noexcept {
  if (scalar < 0x80) return (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20;
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

std::string collapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    char32_t scalar = byte;
    std::size_t length = 1;
    if (byte >= 0x80) {
      auto decoded = detail::decodeUtf8(text, pos);
      scalar = decoded.value;
      length = decoded.length;
    }
    if (isWhitespaceScalar(scalar)) {
      // Stays false until something is written, which drops leading whitespace; a trailing run is
      // never flushed.
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      // Bytes are copied as they are, ill-formed ones included.
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::string_view trimmed(std::string_view text, bool (*trims)(char32_t)) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto scalar = detail::decodeUtf8(text, start);
    if (!trims(scalar.value)) break;
    start += scalar.length;
  }
  // Moves only past kept scalars, so one forward pass finds the tail: " a b " trimmed of spaces
  // gives start 1, end 4.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    auto scalar = detail::decodeUtf8(text, i);
    i += scalar.length;
    if (!trims(scalar.value)) end = i;
  }
  return text.substr(start, end - start);
}

}  // namespace kivo
