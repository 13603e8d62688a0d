#pragma once

#include <cstddef>
#include <string_view>

namespace kivo {

// Whether the scalars from `start` to the end of the line hold no content: nothing but
// whitespace, or a bare list marker ("-", "*", "+", or digits followed by "." or ")"), optionally
// with a task box, and whitespace. Lines that tag removal leaves like this are dropped.
bool isEmptyLine(std::u32string_view line, std::size_t start);

}  // namespace kivo
