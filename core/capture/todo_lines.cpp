#include "capture/todo_lines.h"

#include "capture/line_anchor.h"
#include "parser/note_parser.h"

namespace kivo {

std::vector<TodoLine> TodoLines::scan(std::string_view text) {
  std::vector<TodoLine> lines;
  TextLines textLines(text);
  for (const auto& todo : NoteParser::parse(text, false, false).todoLines) {
    if (auto range = textLines.range(todo.line))
      lines.push_back({todo.line, todo.isDone,
                       std::string(text.substr(range->lower, range->upper - range->lower))});
  }
  return lines;
}

std::optional<std::string> TodoLines::toggle(std::string_view text, std::int64_t line) {
  if (line < 1) return std::nullopt;
  std::optional<bool> isDone;
  for (const auto& todo : NoteParser::parse(text, false, false).todoLines) {
    if (todo.line == line) {
      isDone = todo.isDone;
      break;
    }
  }
  if (!isDone) return std::nullopt;
  const auto range = LineAnchor::lineRange(line, text);
  if (!range) return std::nullopt;

  // The box is ASCII, so scanning bytes cannot land inside a multi-byte character.
  for (std::size_t i = range->lower; i + 2 < range->upper; ++i) {
    const char mark = text[i + 1];
    if (text[i] == '[' && (mark == ' ' || mark == 'x' || mark == 'X') && text[i + 2] == ']') {
      std::string result(text);
      result[i + 1] = *isDone ? ' ' : 'x';
      return result;
    }
  }
  return std::nullopt;
}

}  // namespace kivo
