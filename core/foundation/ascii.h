#pragma once

namespace kivo {

// ASCII letters and digits alone, whatever the locale; a byte above 0x7F is neither.
constexpr bool isAsciiLetter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
constexpr bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace kivo
