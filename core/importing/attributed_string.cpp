/*
 * Holds styled text as one UTF-16 string with runs of attributes over it, and renders list
 * markers. Text enters through append, which grows the string and the run list together, so runs
 * stay sorted by start, never empty and without gaps. The run and style queries depend on that
 * order, because they find their place by binary search. Marker text takes a separate path: the
 * format is converted to UTF-16, the name between its braces selects a symbol or number style, and
 * the result is spliced back in.
 */
#include "importing/attributed_string.h"

#include <algorithm>
#include <array>
#include <utility>

#include "parser/scalar_text.h"

namespace kivo {
namespace {

std::u16string inBase(std::int64_t number, int base, bool upper) {
  if (number == 0) return u"0";
  const bool negative = number < 0;
  // Negating the smallest 64-bit value would overflow, so the number moves one towards zero first
  // and the one is added back unsigned: -5 becomes 4, then 5.
  auto value = static_cast<std::uint64_t>(negative ? -(number + 1) : number) + (negative ? 1 : 0);
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string out;
  while (value > 0) {
    out.insert(out.begin(), static_cast<char16_t>(digits[value % static_cast<unsigned>(base)]));
    value /= static_cast<unsigned>(base);
  }
  return negative ? u"-" + out : out;
}

// a, b, … z, aa, ab, …
std::u16string letters(std::int64_t number, bool upper) {
  // Letters have no form for zero or negative numbers, so these fall back to decimal.
  if (number < 1) return inBase(number, 10, false);
  std::u16string out;
  while (number > 0) {
    // There is no zero digit, so each round shifts 1–26 to 0–25 first. 28 becomes 27, giving "b"
    // and leaving 1, which becomes 0 and gives "a": "ab".
    --number;
    out.insert(out.begin(), static_cast<char16_t>((upper ? u'A' : u'a') + number % 26));
    number /= 26;
  }
  return out;
}

std::u16string roman(std::int64_t number, bool upper) {
  if (number < 1 || number > 3999) return inBase(number, 10, false);
  static constexpr std::array<std::pair<int, const char*>, 13> table = {{{1000, "m"},
                                                                         {900, "cm"},
                                                                         {500, "d"},
                                                                         {400, "cd"},
                                                                         {100, "c"},
                                                                         {90, "xc"},
                                                                         {50, "l"},
                                                                         {40, "xl"},
                                                                         {10, "x"},
                                                                         {9, "ix"},
                                                                         {5, "v"},
                                                                         {4, "iv"},
                                                                         {1, "i"}}};
  std::u16string out;
  // Greedy from the largest value down, so the table must stay in descending order with the
  // subtractive pairs in place: 1994 gives m, cm, xc, iv.
  for (const auto& [value, text] : table)
    while (number >= value) {
      for (const char* c = text; *c; ++c) out += static_cast<char16_t>(upper ? *c - 'a' + 'A' : *c);
      number -= value;
    }
  return out;
}

// Names match exactly, case included. Symbols ignore the number, and an unknown name gives an
// empty string, so the marker keeps only the text around the braces.
std::u16string token(std::u16string_view name, std::int64_t n) {
  if (name == u"disc") return u"\u2022";
  if (name == u"circle") return u"\u25E6";
  if (name == u"square") return u"\u25AA";
  if (name == u"diamond") return u"\u25C6";
  if (name == u"hyphen") return u"\u2043";
  if (name == u"check") return u"\u2713";
  if (name == u"box") return u"\u2610";
  if (name == u"decimal") return inBase(n, 10, false);
  if (name == u"octal") return inBase(n, 8, false);
  if (name == u"lower-hexadecimal") return inBase(n, 16, false);
  if (name == u"upper-hexadecimal") return inBase(n, 16, true);
  if (name == u"lower-alpha" || name == u"lower-latin") return letters(n, false);
  if (name == u"upper-alpha" || name == u"upper-latin") return letters(n, true);
  if (name == u"lower-roman") return roman(n, false);
  if (name == u"upper-roman") return roman(n, true);
  return {};
}

// U+2028 is not in this set, so a line separator stays inside its paragraph.
bool isTerminator(char16_t c) { return c == u'\n' || c == u'\r' || c == u'\u2029'; }

}  // namespace

std::u16string detail::utf16Of(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t length = 0;
    const char32_t c = decodeScalarAt(utf8, i, length);
    // Advances at least one byte even if the decoder reports a length of zero, so the loop must
    // end.
    i += std::max<std::size_t>(length, 1);
    if (c >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

char32_t detail::scalarAt(std::u16string_view text, std::size_t index,
                          std::size_t& length) noexcept {
  // Unchecked access: the caller must pass an index below the text's size.
  const char16_t unit = text[index];
  length = 1;
  if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < text.size() && text[index + 1] >= 0xDC00 &&
      text[index + 1] <= 0xDFFF) {
    length = 2;
    return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[index + 1] - 0xDC00);
  }
  // Only unpaired surrogates get here; the length stays 1, so a caller stepping by it still sees
  // the unit that follows.
  if (unit >= 0xD800 && unit <= 0xDFFF) return 0xFFFD;
  return unit;
}

std::u16string TextList::marker(std::int64_t itemNumber) const {
  const std::u16string format = detail::utf16Of(markerFormat);
  const std::size_t open = format.find(u'{');
  // Without an opening brace the search is skipped, and an unclosed one also ends in npos; both
  // return the format unchanged. Only the first pair is replaced: "{decimal}." with 3 gives "3.".
  const std::size_t close = open == std::u16string::npos ? open : format.find(u'}', open);
  if (close == std::u16string::npos) return format;
  return format.substr(0, open) +
         token(std::u16string_view(format).substr(open + 1, close - open - 1), itemNumber) +
         format.substr(close + 1);
}

void AttributedString::append(std::u16string_view text, const TextAttributes& attributes) {
  // An empty run would share its start with the next one and break the lookup by start.
  if (text.empty()) return;
  if (!runs_.empty() && runs_.back().attributes == attributes) {
    runs_.back().length += text.size();
  } else {
    // The start is the text's size before the addition, so the run must be recorded before the
    // text grows.
    runs_.push_back(Run{text_.size(), text.size(), attributes});
  }
  text_ += text;
}

AttributedString::ParagraphRange AttributedString::paragraphRange(std::size_t index) const {
  // An index past the end means the last paragraph, which is empty if the text ends with a
  // terminator.
  index = std::min(index, text_.size());
  std::size_t start = index;
  while (start > 0 && !isTerminator(text_[start - 1])) --start;
  // The LF of a CR LF belongs to the paragraph the CR ends.
  if (start > 0 && start == index && index < text_.size() && text_[index] == u'\n' &&
      text_[index - 1] == u'\r') {
    // In "a\r\nb", index 2 is the LF: the start moves back to the CR at 1, then to 0, giving start
    // 0, contents end 1 and end 3.
    start = index - 1;
    while (start > 0 && !isTerminator(text_[start - 1])) --start;
  }
  std::size_t contentsEnd = start;
  while (contentsEnd < text_.size() && !isTerminator(text_[contentsEnd])) ++contentsEnd;
  std::size_t end = contentsEnd;
  if (end < text_.size()) {
    ++end;
    if (text_[contentsEnd] == u'\r' && end < text_.size() && text_[end] == u'\n') ++end;
  }
  return {start, end, contentsEnd};
}

std::size_t AttributedString::runIndexAt(std::size_t index) const {
  // Finds the first run starting after the index; the one before it holds the index. With starts
  // 0, 5 and 9, index 5 gives run 1. Callers must first check that the index is inside the text,
  // since an empty run list has no run before.
  const auto found = std::upper_bound(runs_.begin(), runs_.end(), index,
                                      [](std::size_t i, const Run& run) { return i < run.start; });
  return static_cast<std::size_t>(found - runs_.begin()) - 1;
}

const ParagraphStyle* AttributedString::paragraphStyleAt(std::size_t index) const {
  if (index >= text_.size()) return nullptr;
  // The pointer is borrowed from the run's shared style, and is null when the run has none.
  return runs_[runIndexAt(index)].attributes.paragraphStyle.get();
}

std::vector<AttributedString::Run> AttributedString::runs(std::size_t start,
                                                          std::size_t end) const {
  std::vector<Run> out;
  end = std::min(end, text_.size());
  // Also rejects a start at or past the end of the text, which the run lookup needs.
  if (start >= end) return out;
  for (std::size_t i = runIndexAt(start); i < runs_.size() && runs_[i].start < end; ++i) {
    const std::size_t from = std::max(start, runs_[i].start);
    const std::size_t to = std::min(end, runs_[i].start + runs_[i].length);
    // Positions still count from the start of the whole text: runs 0–5 and 5–9 asked for 3–7 give
    // start 3, length 2 and start 5, length 2.
    out.push_back(Run{from, to - from, runs_[i].attributes});
  }
  return out;
}

}  // namespace kivo
