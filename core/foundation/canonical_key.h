#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Comparison form of tag paths and other already-normalised identifiers: NFC, Unicode default
// case folding (no locale), NFC again. Keys are stored and compared across devices, so the
// fold must not depend on the process's locale. Whitespace is left as it is.
struct CanonicalKey {
  CanonicalKey() = delete;
  static std::string make(std::string_view text);
};

}  // namespace kivo
