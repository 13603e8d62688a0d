#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Whitespace as the note parser means it: U+0009 to U+000D, U+0020, and scalars above U+007F
// with the Unicode White_Space property.
bool isWhitespaceScalar(char32_t scalar) noexcept;

// Trims `text` and turns every inner run of whitespace into one space; nothing else changes.
std::string collapseWhitespace(std::string_view text);

// `text` without its leading and trailing scalars that `trims` accepts; ill-formed bytes read as
// U+FFFD and stay.
std::string_view trimmed(std::string_view text, bool (*trims)(char32_t));

}  // namespace kivo
