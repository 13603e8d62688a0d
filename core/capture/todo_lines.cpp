#include "capture/todo_lines.h"

#include "parser/note_parser.h"

namespace kivo {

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

  // Byte range of the line, without its line feed and a carriage return before it.
  std::size_t start = 0;
  for (std::int64_t n = 1; n < line; ++n) {
    std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) return std::nullopt;
    start = feed + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  if (end > start && text[end - 1] == '\r') --end;

  // The box is ASCII, so scanning bytes cannot land inside a multi-byte character.
  for (std::size_t i = start; i + 2 < end; ++i) {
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
