#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Standard alphabet ("+", "/") with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);

// Strict inverse of base64Encode: nullopt for any other character, a length that is not a
// multiple of four or misplaced padding.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kivo
