#pragma once

#include <string>
#include <string_view>

namespace kivo {

struct TextNormalization {
  TextNormalization() = delete;

  // Every CR LF pair and every lone CR becomes LF. A text without CR is returned as it came.
  static std::string normalizeLineEndings(std::string text);

  // Byte-for-byte equality of the UTF-8: canonically equivalent spellings differ. Use this,
  // not ==, wherever the question is whether a text really changed.
  static bool isIdentical(std::string_view a, std::string_view b) noexcept;

  // Unicode normalisation form C; the text as it came when ICU cannot normalise it.
  static std::string composed(std::string_view text);
  // Whether `composed` returns the text byte for byte: well-formed UTF-8 already in form C.
  static bool isComposed(std::string_view text);
};

}  // namespace kivo
