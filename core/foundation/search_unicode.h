#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/collapse_whitespace.h"  // isWhitespaceScalar, the one white-space class

// Small Unicode helpers shared by the search parser, compiler and offsets.
namespace kivo::detail {

// Canonical composition; ill-formed UTF-8 comes back with U+FFFD in place of bad sequences.
std::string searchNfc(std::string_view text);
// Full Unicode lower-casing with no locale.
std::string searchLowercased(std::string_view text);
// Extended grapheme clusters, each as its UTF-8 text.
std::vector<std::string> searchCharacters(std::string_view text);
// Unicode scalars; ill-formed sequences read as U+FFFD.
std::u32string searchScalars(std::string_view text);
std::string searchUtf8(std::u32string_view scalars);

// Alphabetic, or with a numeric type: a letter or a number.
bool isAlphanumericScalar(char32_t c) noexcept;
// A character is white space when its first scalar is.
bool isWhiteSpaceCharacter(std::string_view character) noexcept;

}  // namespace kivo::detail
