/*
 * Converts between UTF-8 and Unicode scalars, and counts and cuts text by grapheme clusters,
 * called characters here. The character functions treat ASCII without carriage returns as one byte
 * per character and otherwise walk ICU boundaries, falling back to scalars if ICU cannot be set
 * up. They do not close the break iterator they obtain, but point it at an empty text before
 * closing their own. Offsets into UTF-8 are in bytes, those into UTF-32 in scalars.
 */
#include "parser/scalar_text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>

#include "foundation/break_iterator.h"
#include "foundation/utf8.h"

namespace kivo {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

UBreakIterator* characterIterator() { return threadBreakIterator(UBRK_CHARACTER); }

bool isAscii(std::string_view utf8) {
  for (unsigned char b : utf8)
    if (b >= 0x80) return false;
  return true;
}

// Walks grapheme boundaries; returns the byte offset after `count` characters and the number of
// characters actually seen (fewer when the text ends first).
std::size_t characterBoundary(std::string_view utf8, std::size_t count, std::size_t& seen) {
  seen = 0;
  // Plain ASCII without carriage returns has one character per byte.
  if (isAscii(utf8) && utf8.find('\r') == std::string_view::npos) {
    // A carriage return rules this shortcut out because "\r\n" is one character of two bytes.
    seen = std::min(count, utf8.size());
    return seen;
  }
  UBreakIterator* it = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  // The UText refers to the caller's bytes without copying them, so they must stay alive until it
  // is closed.
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (!it || U_FAILURE(status)) {
    if (text) utext_close(text);
    // Fall back to scalars, which over-counts only combining sequences.
    std::size_t pos = 0;
    while (pos < utf8.size() && seen < count) {
      std::size_t length = 0;
      decodeScalarAt(utf8, pos, length);
      pos += length;
      ++seen;
    }
    return pos;
  }
  ubrk_setUText(it, text, &status);
  std::size_t pos = 0;
  while (seen < count) {
    int32_t next = ubrk_next(it);
    // The end marker is negative, so it must be tested before the cast; pos then stays at the last
    // boundary reached.
    if (next == UBRK_DONE) break;
    pos = static_cast<std::size_t>(next);
    ++seen;
  }
  // Detach the iterator from the text before the text goes away.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  ubrk_setUText(it, empty, &status);
  utext_close(empty);
  utext_close(text);
  return pos;
}

}  // namespace

char32_t decodeScalarAt(std::string_view s, std::size_t pos, std::size_t& length) {
  const detail::Utf8Scalar scalar = detail::decodeUtf8(s, pos);
  length = scalar.length;
  return scalar.value;
}

// Replaces whatever out held, so a caller can pass the same string repeatedly and reuse its
// buffer.
void decodeScalars(std::string_view utf8, std::u32string& out) {
  // Never more scalars than bytes: size once, write in place, trim at the end.
  out.resize(utf8.size());
  char32_t* dst = out.data();
  std::size_t pos = 0;
  const std::size_t n = utf8.size();
  while (pos < n) {
    // Runs of ASCII are widened byte by byte without the decoder. The check after the loop stops a
    // text that ends in such a run from being decoded past its end.
    const std::size_t ascii = detail::asciiRun(utf8, pos, n - pos);
    for (std::size_t end = pos + ascii; pos < end; ++pos)
      *dst++ = static_cast<unsigned char>(utf8[pos]);
    if (pos >= n) break;
    const detail::Utf8Scalar scalar = detail::decodeUtf8(utf8, pos);
    *dst++ = scalar.value;
    pos += scalar.length;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
}

std::u32string decodeScalars(std::string_view utf8) {
  std::u32string out;
  decodeScalars(utf8, out);
  return out;
}

// Agrees with what appendUtf8 writes: surrogates and values above 0x10FFFF are replaced by U+FFFD
// there, which takes 3 bytes.
std::size_t utf8Length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  if (c <= 0x10FFFF) return 4;
  return 3;
}

// The lead byte holds the length mark and the top bits, and each following byte holds 6 more: 0xE9
// becomes 0xC3 0xA9.
void appendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void appendUtf8(std::string& out, std::u32string_view scalars) {
  for (char32_t c : scalars) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      appendUtf8(out, c);
    }
  }
}

std::string encodeUtf8(std::u32string_view scalars) {
  std::string out;
  // One byte per scalar is the least that can be needed; other than ASCII text makes the string
  // grow.
  out.reserve(scalars.size());
  appendUtf8(out, scalars);
  return out;
}

// Outside ASCII this is the same property test that NoteStatistics::countWords uses for word
// characters, so digits of other scripts count as well.
bool isAlphanumericScalar(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::size_t indexOfScalars(std::u32string_view needle, std::u32string_view haystack,
                           std::size_t from) {
  // An empty needle is reported as not found, whereas find would match it at from.
  if (needle.empty() || from > haystack.size()) return std::u32string_view::npos;
  return haystack.find(needle, from);
}

std::size_t characterCount(std::string_view utf8) {
  std::size_t seen = 0;
  // The largest possible count is never reached, so the walk runs to the end and seen holds the
  // total.
  characterBoundary(utf8, static_cast<std::size_t>(-1), seen);
  return seen;
}

// The cut falls on a character boundary, and a text with fewer than count characters comes back
// whole.
std::string characterPrefix(std::string_view utf8, std::size_t count) {
  std::size_t seen = 0;
  return std::string(utf8.substr(0, characterBoundary(utf8, count, seen)));
}

// Steps back count characters from a byte position, stopping at 0. A position inside a character
// first moves to that character's start. In "aé", going back 1 from 3 gives 1, as "é" takes two
// bytes.
std::size_t characterStartBefore(std::string_view utf8, std::size_t position, std::size_t count) {
  position = std::min(position, utf8.size());
  const std::string_view before = utf8.substr(0, position);
  if (isAscii(before) && before.find('\r') == std::string_view::npos)
    return position - std::min(count, position);
  UBreakIterator* it = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (!it || U_FAILURE(status)) {
    if (text) utext_close(text);
    // Fall back to scalars, as characterBoundary does.
    for (; count > 0 && position > 0; --count) {
      // Moves at least one byte, then on over continuation bytes (binary 10xxxxxx) until it stands
      // on the first byte of a scalar.
      do --position;
      while (position > 0 && (static_cast<unsigned char>(utf8[position]) & 0xC0) == 0x80);
    }
    return position;
  }
  ubrk_setUText(it, text, &status);
  for (; count > 0 && position > 0; --count) {
    const int32_t previous = ubrk_preceding(it, static_cast<int32_t>(position));
    position = previous == UBRK_DONE ? 0 : static_cast<std::size_t>(previous);
  }
  // Detach the iterator from the text before the text goes away.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  ubrk_setUText(it, empty, &status);
  utext_close(empty);
  utext_close(text);
  return position;
}

// Works on scalars because whitespace outside ASCII takes several bytes. For text of whitespace
// alone the first loop reaches b, and the result is empty.
std::string trimWhitespace(std::string_view utf8) {
  std::u32string scalars = decodeScalars(utf8);
  std::size_t a = 0;
  std::size_t b = scalars.size();
  while (a < b && isWhitespaceScalar(scalars[a])) ++a;
  while (b > a && isWhitespaceScalar(scalars[b - 1])) --b;
  return encodeUtf8(std::u32string_view(scalars).substr(a, b - a));
}

// True when nothing follows start but whitespace or a bare list marker, with or without a
// checkbox. "- [x] " and "12)" are empty; "12", "-a" and "- [ ] a" are not.
bool isEmptyLine(std::u32string_view s, std::size_t start) {
  const std::size_t n = s.size();
  std::size_t p = start;
  auto skipWhitespace = [&] {
    while (p < n && isWhitespaceScalar(s[p])) ++p;
  };
  skipWhitespace();
  if (p >= n) return true;
  if (s[p] == U'-' || s[p] == U'*' || s[p] == U'+') {
    ++p;
  } else if (s[p] >= U'0' && s[p] <= U'9') {
    while (p < n && s[p] >= U'0' && s[p] <= U'9') ++p;
    if (p >= n || (s[p] != U'.' && s[p] != U')')) return false;
    ++p;
  } else {
    return false;
  }
  if (p >= n) return true;
  // A marker counts only when whitespace follows it, so "-a" and "3.14" are content.
  if (!isWhitespaceScalar(s[p])) return false;
  skipWhitespace();
  // p never exceeds n, so the subtraction cannot wrap, and more than 2 scalars left means s[p + 2]
  // exists.
  if (n - p > 2 && s[p] == U'[' && (s[p + 1] == U' ' || s[p + 1] == U'x' || s[p + 1] == U'X') &&
      s[p + 2] == U']')
    p += 3;
  skipWhitespace();
  return p >= n;
}

}  // namespace kivo
