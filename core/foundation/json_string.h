#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Appends the text as a JSON string literal the way the system's JSON encoder writes it: the
// short escapes, other control characters as "\u00xx", and "/" as "\/". Texts built from it are
// compared and authenticated byte for byte, so the form never changes. Bytes are not checked.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace kivo
