#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

// How a line of note text is shown on its own (a focus card, a history preview).
struct LineLabel {
  LineLabel() = delete;

  static constexpr std::size_t maxCharacters = 200;

  // The line without its indentation, one list marker (a bullet with an optional task box, or
  // an ordered-list number), a heading marker with its closing run, and trailing white space,
  // cut to its first 200 characters. A blank line or bare markers give the empty string.
  static std::string of(std::string_view line);
};

}  // namespace kivo
