// The passes around the HTML conversion of an Evernote body: before it, the Evernote elements
// become marker tokens; after it, lines with to-do markers become task lines.

#include "importing/evernote_markers.h"

#include <string>
#include <string_view>
#include <vector>

#include "foundation/collapse_whitespace.h"
#include "foundation/utf8.h"
#include "importing/evernote_importer.h"

namespace kivo {

namespace {

constexpr std::size_t npos = std::string_view::npos;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether `word` (lower case) is written at `at`, in any letter case.
bool hasWordAt(std::string_view text, std::size_t at, std::string_view word) {
  // `at` is compared first because the sizes are unsigned: with `at` past the end, the subtraction
  // would wrap to a huge number and the reads below would leave the text.
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (asciiLower(text[at + i]) != word[i]) return false;
  return true;
}

bool isMarkupSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDelimiter(char c) { return isMarkupSpace(c) || c == '/' || c == '>'; }

// `name` at `at` followed by a delimiter, which must be there.
bool hasNameAt(std::string_view body, std::size_t at, std::string_view name) {
  // The delimiter keeps a longer name such as "en-notes" from passing as "en-note". A name that
  // ends exactly at the end of the body does not match either.
  return hasWordAt(body, at, name) && at + name.size() < body.size() &&
         isDelimiter(body[at + name.size()]);
}

// The ">" that ends a tag, scanning from `from`; quoted runs hide their ">".
std::size_t tagEnd(std::string_view body, std::size_t from) {
  // In `hash="a>b">` the jump from quote to quote passes the first ">" and the second one is
  // returned. A quote that never closes gives npos, so the tag counts as unfinished.
  for (std::size_t i = from; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '>') return i;
    if (c == '"' || c == '\'') {
      i = body.find(c, i + 1);
      if (i == npos) return npos;
    }
  }
  return npos;
}

bool isAttributeNameByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Bytes from 0x80 up belong to the name, so a multi-byte UTF-8 character is not split into
  // several names.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || b >= 0x80;
}

bool isSpaceByte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where a complete "ZQTODO0ZQ" or "ZQTODO1ZQ" (any letter case) begins at or after `from`.
std::size_t findTodoMarker(std::string_view text, std::size_t from) {
  // A marker is nine bytes: six for "zqtodo", one digit, two for "zq". The loop bound keeps text[i
  // + 6] inside the text.
  for (std::size_t i = from; i + 9 <= text.size(); ++i)
    if (hasWordAt(text, i, "zqtodo") && (text[i + 6] == '0' || text[i + 6] == '1') &&
        hasWordAt(text, i + 7, "zq"))
      return i;
  return npos;
}

std::string_view trimmedBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Leading white space of a line, Unicode white space included.
std::size_t indentEnd(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const detail::Utf8Scalar scalar = detail::decodeUtf8(line, i);
    if (!isWhitespaceScalar(scalar.value)) break;
    i += scalar.length;
  }
  return i;
}

// After the indentation: an optional list bullet and white space, then a to-do marker. Where
// the rest of the line begins, or nothing when no marker stands there.
std::optional<std::size_t> todoLineRest(std::string_view line, std::size_t at) {
  // For "- ZQTODO1ZQ milk" with `at` 0, the bullet ends at 1 and the marker begins at 2, so 2 is
  // returned.
  std::size_t i = at;
  if (i < line.size() && (line[i] == '-' || line[i] == '*' || line[i] == '+')) {
    ++i;
  } else {
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // Digits count as a bullet only with a "." behind them, as in "12."; otherwise `i` goes back
    // to `at`, which means no bullet.
    i = (i > at && i < line.size() && line[i] == '.') ? i + 1 : at;
  }
  // White space must follow the bullet. "-ZQTODO0ZQ" fails here and also below, since `at` points
  // to the "-", so the result is nothing.
  if (i > at) {
    const std::size_t spaces = i + indentEnd(line.substr(i));
    if (spaces > i && findTodoMarker(line, spaces) == spaces) return spaces;
  }
  if (findTodoMarker(line, at) == at) return at;
  return std::nullopt;
}

}  // namespace

std::string detail::asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// In "ZQMEDIA12ZQ" with prefix "zqmedia" the result is begin 0, end 11 and digits "12". The digits
// are a view into `text`, which has to outlive the marker.
std::optional<ENMLMarker> findENMLMarker(std::string_view text, std::size_t from,
                                         std::string_view prefix) {
  for (std::size_t i = text.find_first_of("zZ", from); i != npos;
       i = text.find_first_of("zZ", i + 1)) {
    if (!hasWordAt(text, i, prefix)) continue;
    std::size_t end = i + prefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // At least one digit is required, and the closing "zq" must follow the digits directly;
    // otherwise the search goes on from the next "z".
    if (end == i + prefix.size() || !hasWordAt(text, end, "zq")) continue;
    return ENMLMarker{i, end + 2, text.substr(i + prefix.size(), end - i - prefix.size())};
  }
  return std::nullopt;
}

// Only quoted values are taken, and they are stored as written, with no entity decoding. Names are
// lower-cased, so callers look them up in lower case, and a repeated name keeps its last value.
std::map<std::string, std::string> EvernoteImporter::tagAttributes(std::string_view text) {
  std::map<std::string, std::string> attributes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isAttributeNameByte(text[i])) {
      ++i;
      continue;
    }
    const std::size_t nameStart = i;
    while (i < text.size() && isAttributeNameByte(text[i])) ++i;
    const std::string_view name = text.substr(nameStart, i - nameStart);
    std::size_t k = i;
    while (k < text.size() && isSpaceByte(text[k])) ++k;
    // `i` already stands behind the name here and at the two later `continue` lines, so a name
    // without a usable value is passed over and the loop still advances.
    if (k >= text.size() || text[k] != '=') continue;
    ++k;
    while (k < text.size() && isSpaceByte(text[k])) ++k;
    if (k >= text.size() || (text[k] != '"' && text[k] != '\'')) continue;
    const std::size_t close = text.find(text[k], k + 1);
    if (close == npos) continue;
    attributes[detail::asciiLowered(name)] = std::string(text.substr(k + 1, close - k - 1));
    i = close + 1;
  }
  return attributes;
}

EvernoteImporter::MarkedENML EvernoteImporter::markENML(std::string_view body) {
  MarkedENML result;
  std::string out;
  out.reserve(body.size());
  // Past the element's start tag (ending at `end`), and past its closing tag when only white
  // space stands between them.
  auto afterElement = [&](std::size_t end, std::string_view name) {
    std::size_t p = end + 1;
    while (p < body.size() && isMarkupSpace(body[p])) ++p;
    if (hasWordAt(body, p, "</") && hasNameAt(body, p + 2, name)) {
      const std::size_t close = body.find('>', p + 2 + name.size());
      if (close != npos) return close + 1;
    }
    return end + 1;
  };
  std::size_t j = 0;
  while (j < body.size()) {
    if (body[j] != '<') {
      const std::size_t next = std::min(body.find('<', j), body.size());
      out.append(body.substr(j, next - j));
      j = next;
      continue;
    }
    std::size_t resume = npos;  // where the scan goes on; npos: the markup is unfinished
    if (hasWordAt(body, j, "<?xml")) {
      const std::size_t close = body.find("?>", j + 5);
      if (close != npos) resume = close + 2;
    } else if (hasWordAt(body, j, "<!doctype")) {
      const std::size_t close = body.find('>', j + 9);
      if (close != npos) resume = close + 1;
    } else if (hasNameAt(body, j + 1, "en-note") ||
               (j + 1 < body.size() && body[j + 1] == '/' && hasNameAt(body, j + 2, "en-note"))) {
      // The offsets are the lengths of "</en-note" (9) and "<en-note" (8). Only the tag is
      // dropped; the content between the two tags goes on through the loop.
      const std::size_t end = tagEnd(body, j + (body[j + 1] == '/' ? 9 : 8));
      if (end != npos) resume = end + 1;
    } else if (hasNameAt(body, j + 1, "en-media") || hasNameAt(body, j + 1, "en-todo")) {
      const bool media = hasWordAt(body, j + 1, "en-media");
      const std::size_t delimiter = j + (media ? 9 : 8);
      const std::size_t end = tagEnd(body, delimiter);
      if (end != npos) {
        const auto attributes =
            tagAttributes(detail::repairedUtf8(body.substr(delimiter, end - delimiter)));
        if (media) {
          const auto hash = attributes.find("hash");
          // The number is the list's size before the push, so marker N belongs to media[N]. An
          // element without a hash still pushes an empty string, or the later numbers would point
          // to the wrong entry.
          out += "ZQMEDIA" + std::to_string(result.media.size()) + "ZQ";
          result.media.push_back(hash == attributes.end() ? ""
                                                          : detail::asciiLowered(hash->second));
        } else {
          const auto checked = attributes.find("checked");
          // Only the value "true", in any letter case, gives a checked marker; a missing attribute
          // or another value gives an open one.
          out += checked != attributes.end() && detail::asciiLowered(checked->second) == "true"
                     ? "ZQTODO1ZQ"
                     : "ZQTODO0ZQ";
        }
        resume = afterElement(end, media ? "en-media" : "en-todo");
      }
    } else if (hasNameAt(body, j + 1, "en-crypt")) {
      // Counting and writing the marker come before the end is searched, so a section that never
      // ends is still reported.
      ++result.encrypted;
      out += "ZQCRYPTZQ";
      // The ciphertext is dropped; a section that never ends takes the rest of the body.
      const std::size_t end = tagEnd(body, j + 9);
      std::size_t close = npos;
      // A "/" right before the ">" means the element is self-closing and has no ciphertext or
      // closing tag to look for.
      if (end != npos && body[end - 1] == '/') {
        close = end;
      } else if (end != npos) {
        std::size_t name = end + 1;
        while ((name = body.find("</", name)) != npos && !hasWordAt(body, name + 2, "en-crypt"))
          ++name;
        // "</en-crypt" is ten bytes long, so the search for ">" starts right behind the name.
        if (name != npos) close = body.find('>', name + 10);
      }
      if (close == npos) break;
      j = close + 1;
      continue;
    } else {
      // Other markup stays: the "<" is copied alone, and the next round copies the rest of the tag
      // as plain text.
      out.push_back('<');
      ++j;
      continue;
    }
    if (resume == npos) {
      // Unlike an unfinished en-crypt section, other unfinished markup is kept as it stands,
      // together with the text behind it.
      out.append(body.substr(j));
      break;
    }
    j = resume;
  }
  result.html = detail::repairedUtf8(out);
  return result;
}

// "ZQTODO1ZQ milk ZQTODO0ZQ eggs" becomes the two lines "- [x] milk" and "- [ ] eggs". The quick
// check needs the upper-case spelling, so text without it is returned unchanged.
std::string EvernoteImporter::expandTodoMarkers(std::string_view markdown) {
  if (markdown.find("ZQTODO") == npos) return std::string(markdown);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = markdown.find('\n', start);
    // The part behind the last line break is pushed even when it is empty, so a trailing line
    // break survives the joining below.
    lines.push_back(markdown.substr(start, end == npos ? npos : end - start));
    if (end == npos) break;
    start = end + 1;
  }
  std::string out;
  out.reserve(markdown.size() + 64);
  bool first = true;
  auto add = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(a).append(b).append(c);
  };
  // Set while the last line written is a task. In Markdown, plain text directly below a list item
  // would join that item, so a blank line is put between them.
  bool afterTasks = false;
  for (const std::string_view line : lines) {
    const std::size_t indent = indentEnd(line);
    const std::optional<std::size_t> rest =
        line.find("ZQTODO") == npos ? std::nullopt : todoLineRest(line, indent);
    // When a marker opens the line, its old bullet is dropped, because each task line brings its
    // own "- ", and only the indentation is kept.
    std::string_view indentation = rest ? line.substr(0, indent) : std::string_view();
    std::string_view body = rest ? line.substr(*rest) : line;
    std::size_t marker = line.find("ZQTODO") == npos ? npos : findTodoMarker(body, 0);
    if (marker == npos) {
      // Text that merely spells part of a marker stays as it is.
      if (afterTasks && !line.empty() && line.front() != ' ' && line.front() != '\t' &&
          !line.starts_with("- "))
        add("");
      add(line);
      afterTasks = false;
      continue;
    }
    // Text ahead of the first marker gets its own line: "Buy ZQTODO0ZQ milk" gives "Buy" and then
    // "- [ ] milk".
    const std::string_view before = trimmedBlanks(body.substr(0, marker));
    if (!before.empty()) add(indentation, before);
    while (marker != npos) {
      // A task's text runs up to the next marker or the end of the line, so several markers on one
      // line give several tasks with the same indentation.
      const std::size_t next = findTodoMarker(body, marker + 9);
      const std::string_view text =
          trimmedBlanks(body.substr(marker + 9, next == npos ? npos : next - marker - 9));
      add(indentation, body[marker + 6] == '1' ? "- [x] " : "- [ ] ", text);
      marker = next;
    }
    afterTasks = true;
  }
  return out;
}

}  // namespace kivo
