#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace kivo {

// A new random (version 4) UUID in upper-case text form.
std::string newUUIDText();

// Whether `text` has the 8-4-4-4-12 hexadecimal form of a UUID (either case).
inline bool isUUIDText(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace kivo
