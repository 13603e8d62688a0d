/*
 * Searches note text for a title in plain prose, cuts snippets for display and writes the link
 * that would replace a mention. Title and line are folded scalar by scalar, so an index found in
 * the fold also indexes the original scalars and the per-scalar blocked flags. Folding only
 * proposes a place; the title key and the neighbouring scalars decide. Snippets are measured in
 * characters instead, which takes a conversion from scalar positions.
 */
#include "links/backlinks.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "foundation/break_iterator.h"
#include "foundation/title_key.h"
#include "parser/wiki_link_parser.h"
#include "parser/word_scalars.h"

namespace kivo {

namespace {

// Case folded scalar by scalar, so that positions in the fold are positions in the original.
std::u32string caseFolded(std::u32string_view scalars) {
  // Simple folding maps one scalar to one. Full folding would turn "ß" into "ss" and shift every
  // later position.
  std::u32string folded(scalars);
  for (char32_t& c : folded)
    c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  return folded;
}

// True for a scalar that needs no word boundary beside it: punctuation, spaces, and CJK, which is
// written without spaces between words.
bool standsAlone(char32_t scalar) { return !isWordScalar(scalar) || isCJKScalar(scalar); }

// Byte ranges of the line's characters (extended grapheme clusters).
std::vector<std::string_view> characters(std::string_view utf8) {
  std::vector<std::string_view> result;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> textGuard(text, utext_close);
  UBreakIterator* it = threadBreakIterator(UBRK_CHARACTER);
  // On failure the whole line counts as one character, so snippet() returns it uncut.
  if (it == nullptr || U_FAILURE(status)) return {utf8};
  ubrk_setUText(it, text, &status);
  std::int32_t start = ubrk_first(it);
  // Over UTF-8 text the iterator reports byte offsets, which slice the line directly.
  for (std::int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it))
    result.push_back(
        utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  return result;
}

char32_t firstScalar(std::string_view character) {
  std::size_t length = 0;
  return decodeScalarAt(character, 0, length);
}

// Scalars in the character that starts at `position`.
std::size_t characterLength(std::u32string_view scalars, std::size_t position) {
  // The window keeps a step cheap on long lines. The result is at least 1, so the search in
  // findMentions() moves on.
  const std::u32string_view window = scalars.substr(position, 64);
  const std::string first = characterPrefix(encodeUtf8(window), 1);
  return std::max<std::size_t>(1, decodeScalars(first).size());
}

}  // namespace

std::string Mention::id() const {
  return noteId + ":" + std::to_string(line) + ":" + std::to_string(range.lower);
}

std::vector<Backlinks::Match> Backlinks::findMentions(std::string_view title,
                                                      std::string_view text) {
  // An empty title has no first or last scalar, and would be found everywhere.
  if (title.empty()) return {};
  const std::string key = TitleKey::make(title);
  const std::u32string titleScalars = decodeScalars(title);
  const std::u32string foldedTitle = caseFolded(titleScalars);
  const char32_t first = titleScalars.front();
  const char32_t last = titleScalars.back();

  NoteParser::Builder builder = NoteParser::parse(text, false, true, [&](std::u32string_view line) {
    return caseFolded(line).find(foldedTitle) != std::u32string::npos;
  });

  std::vector<Match> matches;
  for (NoteParser::ProseLine& line : builder.proseLines) {
    const std::u32string_view scalars = line.scalars;
    const std::u32string folded = caseFolded(scalars);
    std::vector<ScalarRange> accepted;
    for (std::size_t from = 0; from <= folded.size();) {
      const std::size_t s = folded.find(foldedTitle, from);
      if (s == std::u32string::npos) break;
      const std::size_t e = s + foldedTitle.size();
      const bool keyMatches = TitleKey::make(encodeUtf8(scalars.substr(s, e - s))) == key;
      const bool blocked = std::any_of(line.blocked.begin() + static_cast<std::ptrdiff_t>(s),
                                       line.blocked.begin() + static_cast<std::ptrdiff_t>(e),
                                       [](bool b) { return b; });
      // A word scalar on both sides of an edge means the title is part of a longer word: "cat" in
      // "concat" starts at 3 after "n" and is rejected.
      const bool joinsBefore = s > 0 && !standsAlone(first) && !standsAlone(scalars[s - 1]);
      const bool joinsAfter = e < scalars.size() && !standsAlone(last) && !standsAlone(scalars[e]);
      // Going on from e keeps matches apart: "a a" matches once in "a a a". After a rejection the
      // search moves one character: in "xa a a" the hit at 1 fails because of the "x", and the one
      // at 3 is accepted.
      if (keyMatches && !blocked && !joinsBefore && !joinsAfter) {
        accepted.push_back(ScalarRange{s, e});
        from = e;
      } else {
        // A shifted occurrence can still match.
        from = s + characterLength(scalars, s);
      }
    }
    for (const ScalarRange& range : accepted) matches.push_back(Match{line, range});
  }
  return matches;
}

std::string Backlinks::snippet(std::string_view line, std::string_view needle) {
  const std::vector<std::string_view> chars = characters(line);
  const std::size_t count = chars.size();
  if (count <= snippetLength) return std::string(line);

  std::size_t start = 0;
  if (!needle.empty()) {
    const std::u32string foldedNeedle = caseFolded(decodeScalars(needle));
    const std::u32string scalars = decodeScalars(line);
    const std::size_t at = caseFolded(scalars).find(foldedNeedle);
    if (at != std::u32string::npos) {
      // The character that holds the match's first scalar.
      std::size_t p = 0;
      // Turns the scalar index into a character index. With at = 5 and a first character of two
      // scalars, seen reaches 6 at p = 4.
      for (std::size_t seen = 0; p < count; ++p) {
        seen += decodeScalars(chars[p]).size();
        if (seen > at) break;
      }
      // Up to 40 characters of context precede the match, but the window stays full near the
      // line's end. With 300 characters, p = 100 starts at 60 and p = 290 at 180. Signed, as p -
      // 40 can be negative.
      const std::ptrdiff_t candidate = std::min(static_cast<std::ptrdiff_t>(count - snippetLength),
                                                static_cast<std::ptrdiff_t>(p) - 40);
      start = candidate < 1 ? 0 : static_cast<std::size_t>(candidate);
      // Moves to the next whitespace so the snippet does not open inside a word, but never past
      // the match.
      if (start > 0 && start < p)
        while (start < p && !isWhitespaceScalar(firstScalar(chars[start]))) ++start;
    }
  }
  const std::size_t end = std::min(start + snippetLength, count);
  auto isTrimmed = [](std::string_view character) {
    const char32_t c = firstScalar(character);
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
  };
  std::size_t a = start;
  std::size_t b = end;
  while (a < b && isTrimmed(chars[a])) ++a;
  while (b > a && isTrimmed(chars[b - 1])) --b;

  std::string result;
  // The ellipses follow from the window, not from a and b, so trimmed spaces alone do not add one.
  if (start > 0) result += "\u2026";
  for (std::size_t i = a; i < b; ++i) result.append(chars[i]);
  if (start + snippetLength < count) result += "\u2026";
  return result;
}

std::optional<std::u32string> Backlinks::linkText(std::string_view title) {
  std::string text = "[[";
  for (char c : title) {
    if (c == '/') text += '\\';
    text += c;
  }
  text += "]]";
  const std::u32string scalars = decodeScalars(text);
  // Only "/" is escaped. A title the parser ends early, or reads as having a heading or alias,
  // gives no link text.
  const std::optional<WikiLinkParser::Link> link = WikiLinkParser::parse(scalars, 0);
  if (!link || link->end != scalars.size() || link->ref.heading || link->ref.alias ||
      link->ref.target.empty() || TitleKey::make(link->ref.target) != TitleKey::make(title))
    return std::nullopt;
  return scalars;
}

}  // namespace kivo
