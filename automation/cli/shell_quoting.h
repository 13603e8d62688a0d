#pragma once

#include <string>
#include <string_view>

namespace kivo {

// `text` as one word for a POSIX shell: wrapped in single quotes, each single quote inside
// written as '\'' (close, escaped quote, reopen). Quotes even text that needs none.
std::string shellQuoted(std::string_view text);

}  // namespace kivo
