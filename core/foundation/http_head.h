#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo {

// Reading an HTTP answer's head, line by line as libcurl hands it over.

// Whether two header names are one: they compare without regard to ASCII case.
bool headerNameEquals(std::string_view a, std::string_view b);

// The code of a status line ("HTTP/1.1 200 OK"); 0 when it holds none.
int statusOfStatusLine(std::string_view line);

// A Content-Length value of digits only, nothing around them; nothing for any other text.
std::optional<std::int64_t> contentLengthOf(std::string_view digits);

}  // namespace kivo
