#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Stored key of a note title: whitespace collapsed, then the canonical key fold.
struct TitleKey {
  TitleKey() = delete;
  static std::string make(std::string_view title);
};

}  // namespace kivo
