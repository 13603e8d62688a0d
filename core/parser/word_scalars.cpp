#include "parser/word_scalars.h"

#include <unicode/uchar.h>

namespace kivo {

bool isWordScalar(char32_t scalar) noexcept {
  const auto u = static_cast<UChar32>(scalar);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE ||
         u_charType(u) == U_NON_SPACING_MARK;
}

bool isCJKScalar(char32_t s) noexcept {
  return (s >= 0x2E80 && s <= 0x2FDF) || (s >= 0x3040 && s <= 0x30FF) ||
         (s >= 0x31F0 && s <= 0x31FF) || (s >= 0x3400 && s <= 0x4DBF) ||
         (s >= 0x4E00 && s <= 0x9FFF) || (s >= 0xF900 && s <= 0xFAFF) ||
         (s >= 0xFF66 && s <= 0xFF9F) || (s >= 0x20000 && s <= 0x3FFFF);
}

}  // namespace kivo
