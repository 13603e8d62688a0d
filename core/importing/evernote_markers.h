#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// One marker token of an imported Evernote body: `prefix`, decimal digits, "ZQ".
struct ENMLMarker {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view digits;
};

// The first marker at or after `from` whose prefix (lower case, such as "zqmedia") is written
// in any letter case.
std::optional<ENMLMarker> findENMLMarker(std::string_view text, std::size_t from,
                                         std::string_view prefix);

namespace detail {
// ASCII letters lower-cased; every other byte as it is. Evernote names and types are ASCII.
std::string asciiLowered(std::string_view text);
}  // namespace detail

}  // namespace kivo
