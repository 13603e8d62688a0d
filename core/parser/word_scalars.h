#pragma once

namespace kivo {

// A scalar that belongs to a word: Alphabetic, with a numeric type, or a nonspacing mark.
bool isWordScalar(char32_t scalar) noexcept;

// Han, kana and the other scripts written without spaces between words; Hangul is not one of
// them. Each such scalar stands on its own: it needs no word boundary beside it.
bool isCJKScalar(char32_t scalar) noexcept;

}  // namespace kivo
