#include "capture/line_label.h"

#include "parser/scalar_text.h"

namespace kivo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A marker ends at a space, a tab or the line's end.
bool endsMarker(std::string_view line, std::size_t at) {
  return at == line.size() || isBlank(line[at]);
}

std::size_t skipBlanks(std::string_view line, std::size_t at) {
  while (at < line.size() && isBlank(line[at])) ++at;
  return at;
}

// The position after a list marker starting at `at` and the blanks after it, or `at`.
std::size_t afterListMarker(std::string_view line, std::size_t at) {
  if (at < line.size() && (line[at] == '-' || line[at] == '*' || line[at] == '+')) {
    if (!endsMarker(line, at + 1)) return at;
    std::size_t rest = skipBlanks(line, at + 1);
    bool box = rest + 2 < line.size() && line[rest] == '[' &&
               (line[rest + 1] == ' ' || line[rest + 1] == 'x' || line[rest + 1] == 'X') &&
               line[rest + 2] == ']' && endsMarker(line, rest + 3);
    return box ? skipBlanks(line, rest + 3) : rest;
  }
  std::size_t digits = at;
  while (digits < line.size() && digits - at < 10 && line[digits] >= '0' && line[digits] <= '9')
    ++digits;
  std::size_t count = digits - at;
  if (count < 1 || count > 9 || digits == line.size()) return at;
  if (line[digits] != '.' && line[digits] != ')') return at;
  if (!endsMarker(line, digits + 1)) return at;
  return skipBlanks(line, digits + 1);
}

}  // namespace

std::string LineLabel::of(std::string_view line) {
  std::size_t start = afterListMarker(line, skipBlanks(line, 0));
  std::string_view rest = line.substr(start);
  std::size_t hashes = 0;
  while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
  std::string label = trimWhitespace(rest);
  if (hashes >= 1 && hashes <= 6 && endsMarker(rest, hashes)) {
    label = trimWhitespace(rest.substr(hashes));
    // A closing run of number signs, set off by a space or tab, or standing alone.
    std::size_t run = label.size();
    while (run > 0 && label[run - 1] == '#') --run;
    if (run == 0) {
      label.clear();
    } else if (run < label.size() && isBlank(label[run - 1])) {
      label = trimWhitespace(std::string_view(label).substr(0, run));
    }
  }
  return characterPrefix(label, maxCharacters);
}

}  // namespace kivo
