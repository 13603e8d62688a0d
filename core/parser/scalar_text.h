#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/collapse_whitespace.h"

namespace kivo {

// A half-open range of Unicode scalar positions within one line.
struct ScalarRange {
  std::size_t lower = 0;
  std::size_t upper = 0;

  std::size_t size() const { return upper > lower ? upper - lower : 0; }
  bool operator==(const ScalarRange&) const = default;
};

// Decodes UTF-8 into scalars; an ill-formed sequence reads as U+FFFD, as everywhere else.
std::u32string decodeScalars(std::string_view utf8);
void decodeScalars(std::string_view utf8, std::u32string& out);

// Decodes one scalar at `pos`; returns the scalar and sets `length` to the bytes it took.
char32_t decodeScalarAt(std::string_view utf8, std::size_t pos, std::size_t& length);

// Number of UTF-8 bytes the scalar encodes to (U+FFFD for values that are not scalars).
std::size_t utf8Length(char32_t c);
void appendUtf8(std::string& out, char32_t c);
void appendUtf8(std::string& out, std::u32string_view scalars);
std::string encodeUtf8(std::u32string_view scalars);

// ASCII letters and digits; above U+007F, Alphabetic scalars and those with a numeric type.
bool isAlphanumericScalar(char32_t c);

// The first position at or after `from` where `needle` occurs, or npos (also for an empty needle).
std::size_t indexOfScalars(std::u32string_view needle, std::u32string_view haystack,
                           std::size_t from);

// User-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view utf8);
// The first `count` characters of the text (all of it when it has fewer).
std::string characterPrefix(std::string_view utf8, std::size_t count);

// The byte offset `count` characters before `position` (a scalar boundary), or 0 when the text
// starts first.
std::size_t characterStartBefore(std::string_view utf8, std::size_t position, std::size_t count);

// Drops leading and trailing whitespace scalars (isWhitespaceScalar).
std::string trimWhitespace(std::string_view utf8);

// Whether the scalars from `start` to the end of the line hold no content: nothing but
// whitespace, or a bare list marker ("-", "*", "+", or digits followed by "." or ")"), optionally
// with a task box, and whitespace. Lines that tag removal leaves like this are dropped.
bool isEmptyLine(std::u32string_view line, std::size_t start);

}  // namespace kivo
