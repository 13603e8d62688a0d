// Escaping and line helpers for every converter that writes Markdown from foreign text.
#include <unicode/uchar.h>

#include <algorithm>
#include <string>

#include "foundation/collapse_whitespace.h"
#include "importing/html_renderer.h"
#include "importing/html_to_markdown.h"
#include "parser/scalar_text.h"
#include "parser/word_scalars.h"

namespace kivo {

namespace {

constexpr char32_t kNoBreakSpace = 0x00A0;
constexpr std::string_view kNoBreakSpaceUtf8 = "\xC2\xA0";

// Length of the blank (tab, space, no-break space) at `i`, or 0.
std::size_t blankAt(std::string_view line, std::size_t i) {
  if (line[i] == ' ' || line[i] == '\t') return 1;
  return line.substr(i, 2) == kNoBreakSpaceUtf8 ? 2 : 0;
}

// Mirror of blankAt for the blank that ends just before `end`, which must be at least 1.
std::size_t blankBefore(std::string_view line, std::size_t end) {
  if (line[end - 1] == ' ' || line[end - 1] == '\t') return 1;
  return end >= 2 && line.substr(end - 2, 2) == kNoBreakSpaceUtf8 ? 2 : 0;
}

// A web address starts at `i`: "http://" or "https://", any case.
bool startsWebAddress(std::u32string_view s, std::size_t i) {
  auto matches = [&](std::u32string_view prefix) {
    if (s.size() - i < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
      char32_t c = s[i + k];
      // Lowers ASCII letters only, which is enough for the prefixes compared here.
      if (c >= U'A' && c <= U'Z') c += 32;
      if (c != prefix[k]) return false;
    }
    return true;
  };
  return matches(U"https://") || matches(U"http://");
}

bool endsWebAddress(char32_t c) {
  return c == U' ' || c == U'<' || c == U'>' || c == kNoBreakSpace;
}

}  // namespace

bool detail::isHorizontalWhitespace(char32_t scalar) noexcept {
  return u_isblank(static_cast<UChar32>(scalar)) != 0;
}

// The views point into `text`, which has to outlive them. Empty text gives one empty line.
std::vector<std::string_view> detail::linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// A raw space or parenthesis could end a Markdown link target early. "a (1).png" becomes
// "a%20%281%29.png"; a "%" is left alone, so targets that are already encoded are not encoded
// twice.
std::string detail::linkDestination(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    if (c == ' ')
      out += "%20";
    else if (c == '(')
      out += "%28";
    else if (c == ')')
      out += "%29";
    else
      out += c;
  }
  return out;
}

std::string detail::withPlainSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Comparing bytes is enough: in UTF-8, C2 only ever starts a character, so this pair cannot
    // straddle two others.
    if (text.substr(i, 2) == kNoBreakSpaceUtf8) {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Decides scalar by scalar, mostly from the direct neighbours, whether a character could act as
// markup. Markers that matter only at the start of a line are left to escapeLineStart.
std::string HTMLToMarkdown::escape(std::string_view text) {
  const std::u32string s = decodeScalars(text);
  const std::size_t n = s.size();
  std::size_t first = 0;
  while (first < n && isWhitespaceScalar(s[first])) ++first;
  std::size_t last = n;
  while (last > 0 && isWhitespaceScalar(s[last - 1])) --last;
  // From here `first` and `last` are the positions of the outermost characters that are not white
  // space.
  last = last == 0 ? 0 : last - 1;
  std::u32string out;
  out.reserve(n + n / 8);
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s[i];
    if ((c == U'h' || c == U'H') &&
        (i == 0 || s[i - 1] == U' ' || s[i - 1] == U'(' || s[i - 1] == kNoBreakSpace) &&
        startsWebAddress(s, i)) {
      std::size_t end = i;
      while (end < n && !endsWebAddress(s[end])) ++end;
      while (end > i &&
             std::u32string_view(U"!),.:;?").find(s[end - 1]) != std::u32string_view::npos)
        --end;
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    bool backslash = false;
    switch (c) {
      case U'\\':
      case U'*':
      case U'`':
      case U'[':
      case U']':
        backslash = true;
        break;
      case U'$':
      case U'~': {
        // A sign standing free inside the text is harmless, as in "a ~ b". In "~ a" it is the
        // first character and gets the backslash.
        const bool alone =
            i > first && i < last && isWhitespaceScalar(s[i - 1]) && isWhitespaceScalar(s[i + 1]);
        backslash = !alone;
        break;
      }
      case U'<':
        backslash = i + 1 < n && s[i + 1] == U'!';
        break;
      case U'=':
        // A single "=" between other characters stays plain. At either edge the neighbour is
        // unknown, and text joined on later could complete a "==".
        backslash = i == 0 || i + 1 == n || s[i - 1] == U'=' || s[i + 1] == U'=';
        break;
      case U'_':
        // Underscores inside a word, as in snake_case, do not open emphasis and stay readable.
        backslash = !(i > 0 && i + 1 < n && isWordScalar(s[i - 1]) && isWordScalar(s[i + 1]));
        break;
      default:
        break;
    }
    if (backslash) out.push_back(U'\\');
    out.push_back(c);
    ++i;
  }
  return encodeUtf8(out);
}

// Expects one line and adds a backslash only where the start would form a block: "# a" is escaped,
// "#a" is not. A leading "*" is not handled because escape already covers it.
std::string HTMLToMarkdown::escapeLineStart(std::string_view line) {
  if (line.empty()) return std::string(line);
  const char c = line[0];
  auto onlyOf = [&](char marker) {
    return std::all_of(line.begin(), line.end(), [&](char x) { return x == marker || x == ' '; });
  };
  bool escaped = false;
  if (c == '#') {
    const std::size_t run = std::min(line.find_first_not_of('#'), line.size());
    // Markdown headings have at most six marks, followed by a space or the line's end.
    escaped = run <= 6 && (run == line.size() || line[run] == ' ');
  } else if (c == '-' || c == '+') {
    escaped = line.size() == 1 || line[1] == ' ' || (c == '-' && onlyOf('-'));
  } else if (c == '>') {
    escaped = true;
  } else if (c == '=') {
    escaped = onlyOf('=');
  } else if (c >= '0' && c <= '9') {
    const std::size_t run = std::min(line.find_first_not_of("0123456789"), line.size());
    // The backslash goes before the delimiter, because one before a digit escapes nothing: "1. a"
    // becomes "1\. a". Markdown list numbers have at most nine digits, so longer runs are left
    // alone.
    if (run <= 9 && run < line.size() && (line[run] == '.' || line[run] == ')') &&
        (run + 1 == line.size() || line[run + 1] == ' '))
      return std::string(line.substr(0, run)) + "\\" + std::string(line.substr(run));
  }
  return escaped ? "\\" + std::string(line) : std::string(line);
}

// Marks each line separately and keeps outer blanks outside the markers, since emphasis does not
// open before a space or close after one. " a b " with "**" gives " **a b** ".
std::string HTMLToMarkdown::wrapLines(std::string_view text, std::string_view marker) {
  std::string out;
  bool firstLine = true;
  for (std::string_view line : detail::linesOf(text)) {
    if (!firstLine) out += '\n';
    firstLine = false;
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end) {
      const std::size_t blank = blankAt(line, begin);
      if (blank == 0) break;
      begin += blank;
    }
    while (end > begin) {
      const std::size_t blank = blankBefore(line, end);
      if (blank == 0) break;
      end -= blank;
    }
    // A blank line has nothing to mark, and two adjacent markers would show up as text.
    if (begin == end) {
      out += line;
      continue;
    }
    out += line.substr(0, begin);
    out += marker;
    out += line.substr(begin, end - begin);
    out += marker;
    out += line.substr(end);
  }
  return out;
}

std::string HTMLToMarkdown::codeSpanLines(std::string_view text) {
  std::string out;
  bool firstLine = true;
  for (std::string_view original : detail::linesOf(text)) {
    if (!firstLine) out += '\n';
    firstLine = false;
    const std::string line = detail::withPlainSpaces(original);
    const std::u32string scalars = decodeScalars(line);
    // This also catches the empty line, which the calls to front and back below could not handle.
    if (std::all_of(scalars.begin(), scalars.end(), detail::isHorizontalWhitespace)) {
      out += original;
      continue;
    }
    // The fence must be longer than any backtick run inside: "a`b" gets two backticks on each
    // side. The padding keeps a backtick at the edge from merging with the fence.
    const std::string fence(longestRun('`', line) + 1, '`');
    const bool pad = line.front() == '`' || line.back() == '`';
    out += fence;
    if (pad) out += ' ';
    out += line;
    if (pad) out += ' ';
    out += fence;
  }
  return out;
}

std::size_t HTMLToMarkdown::longestRun(char character, std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == character ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Runs of plain spaces shrink to one, but each no-break space becomes a space of its own and
// restarts the run. Space, space, no-break space, space between two letters therefore leaves
// three. Both ends are trimmed afterwards, converted spaces included.
std::string HTMLToMarkdown::normalizeSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool afterSpace = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      if (!afterSpace) out += ' ';
      afterSpace = true;
    } else if (text.substr(i, 2) == kNoBreakSpaceUtf8) {
      out += ' ';
      afterSpace = false;
      ++i;
    } else {
      out += text[i];
      afterSpace = false;
    }
  }
  const std::size_t begin = out.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const std::size_t end = out.find_last_not_of(" \t");
  return out.substr(begin, end - begin + 1);
}

// Folds ASCII white space, line breaks included, into single spaces without trimming the ends.
// No-break spaces pass through, as their bytes are not in the set.
std::string HTMLToMarkdown::collapseSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    const bool space = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    if (space) {
      if (!inRun) out += ' ';
    } else {
      out += c;
    }
    inRun = space;
  }
  return out;
}

}  // namespace kivo
