/*
 * Finds query terms inside a text and reports them as UTF-16 ranges of the original, unfolded
 * text. ranges folds terms and text, searches scalar by scalar, and maps each hit back through a
 * table that runs parallel to the folded text. It then sorts and merges the hits, and
 * preferredRange picks one from that sorted result. Nothing is kept between calls.
 */
#include "search/search_offsets.h"

#include <algorithm>

#include "foundation/search_fold.h"
#include "foundation/search_unicode.h"
#include "foundation/utf8.h"

namespace kivo {
namespace {

struct Character {
  std::string text;
  SearchOffsets::Range range;
};

// Ranges are contiguous and start at 0, because each begins where the previous one ended.
std::vector<Character> characters(std::string_view text) {
  std::vector<Character> out;
  std::int64_t offset = 0;
  for (std::string& c : detail::searchCharacters(text)) {
    // Measured before the push, which moves the text out of c.
    std::int64_t length = detail::utf16Length(detail::searchScalars(c));
    out.push_back({std::move(c), {offset, offset + length}});
    offset += length;
  }
  return out;
}

// Judged by the first scalar alone, so combining marks after a letter do not change the answer.
bool isLetterOrNumber(std::string_view character) {
  std::u32string scalars = detail::searchScalars(character);
  return !scalars.empty() && detail::isAlphanumericScalar(scalars.front());
}

}  // namespace

std::vector<SearchOffsets::Range> SearchOffsets::ranges(const std::vector<std::string>& terms,
                                                        std::string_view text) {
  std::vector<std::u32string> needles;
  for (const std::string& term : terms) {
    std::u32string needle = detail::searchScalars(searchFold(term));
    // Trims white space from both ends. For a term that is empty or all white space, first does
    // not come before last, so the term is dropped.
    auto first = std::find_if_not(needle.begin(), needle.end(), isWhitespaceScalar);
    auto last = std::find_if_not(needle.rbegin(), needle.rend(), isWhitespaceScalar).base();
    if (first < last) needles.emplace_back(first, last);
  }
  if (needles.empty()) return {};

  // The folded text, each scalar remembering the UTF-16 range of the character it came from.
  std::u32string folded;
  std::vector<Range> origin;
  for (const Character& c : characters(text)) {
    // Plain ASCII is lower-cased by arithmetic below and skips the searchFold call. Both routes
    // must agree with the folding of the terms.
    bool ascii = std::all_of(c.text.begin(), c.text.end(),
                             [](char b) { return static_cast<unsigned char>(b) < 0x80; });
    std::u32string scalars = detail::searchScalars(ascii ? c.text : searchFold(c.text));
    // A character that folds to several scalars repeats its range for each one, keeping folded and
    // origin the same length.
    for (char32_t s : scalars) {
      folded.push_back(ascii && s >= U'A' && s <= U'Z' ? s - U'A' + U'a' : s);
      origin.push_back(c.range);
    }
  }

  std::vector<Range> found;
  for (const std::u32string& needle : needles) {
    if (needle.size() > folded.size()) continue;
    for (std::size_t start = 0; start + needle.size() <= folded.size(); ++start) {
      // Overlapping occurrences are all collected: "aa" in "aaa" gives 0 to 2 and 1 to 3, which
      // merge into 0 to 3.
      if (std::equal(needle.begin(), needle.end(), folded.begin() + start))
        found.push_back({origin[start].lower, origin[start + needle.size() - 1].upper});
    }
  }
  // The merge below compares each range with the last merged one alone, so it depends on this
  // order.
  std::sort(found.begin(), found.end(), [](const Range& a, const Range& b) {
    return a.lower < b.lower || (a.lower == b.lower && a.upper < b.upper);
  });
  std::vector<Range> merged;
  for (const Range& r : found) {
    // The strict comparison joins overlaps and duplicates, while 0 to 2 and 2 to 4 remain two
    // ranges.
    if (!merged.empty() && r.lower < merged.back().upper) {
      merged.back().upper = std::max(merged.back().upper, r.upper);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::optional<SearchOffsets::Range> SearchOffsets::preferredRange(
    const std::vector<std::string>& terms, std::string_view text) {
  std::vector<Range> all = ranges(terms, text);
  if (all.empty()) return std::nullopt;
  std::vector<Character> chars = characters(text);
  for (const Range& r : all) {
    // A match at the very start has no preceding character to test.
    if (r.lower == 0) return r;
    // Ranges begin on character edges, so the preceding character is the one whose upper end
    // equals this start.
    auto before = std::find_if(chars.begin(), chars.end(),
                               [&](const Character& c) { return c.range.upper == r.lower; });
    if (before != chars.end() && !isLetterOrNumber(before->text)) return r;
  }
  return all.front();
}

}  // namespace kivo
