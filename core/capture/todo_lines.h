#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The to-do items of a note text as the note parser reads them.
struct TodoLines {
  TodoLines() = delete;

  // The text with the box of the to-do item on `line` (from 1) switched: open becomes "x",
  // done becomes a space. Nothing when the parser finds no to-do item on that line.
  static std::optional<std::string> toggle(std::string_view text, std::int64_t line);
};

}  // namespace kivo
