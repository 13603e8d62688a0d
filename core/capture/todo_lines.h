#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// One to-do item of a note text.
struct TodoLine {
  std::int64_t line = 0;  // from 1
  bool isDone = false;
  std::string text;  // the whole line: indentation, list marker and box included

  bool operator==(const TodoLine&) const = default;
};

// The to-do items of a note text as the note parser reads them.
struct TodoLines {
  TodoLines() = delete;

  // The to-do lines in line order.
  static std::vector<TodoLine> scan(std::string_view text);
  // The text with the box of the to-do item on `line` (from 1) switched: open becomes "x",
  // done becomes a space. Nothing when the parser finds no to-do item on that line.
  static std::optional<std::string> toggle(std::string_view text, std::int64_t line);
};

}  // namespace kivo
