#include "automation/text/search_match_counter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/search_unicode.h"
#include "foundation/text_normalization.h"
#include "foundation/utf8.h"

namespace kivo {
namespace {

using Needle = SearchMatchCounter::Needle;

std::size_t countOf(const SearchExpr& query, std::string_view text) {
  std::vector<Needle> needles;
  SearchMatchCounter::collectNeedles(query, needles);
  return SearchMatchCounter::count(needles, text);
}

TEST(SearchMatchCounter, CollectsNeedlesOnceAndNeverFromNegations) {
  std::vector<Needle> needles;
  SearchMatchCounter::collectNeedles(
      SearchExpr::and_({SearchExpr::not_(SearchExpr::term("old")), SearchExpr::term("report"),
                        SearchExpr::term("report"), SearchExpr::phrase("report"),
                        SearchExpr::keyword(SpecialSearch::plain(SpecialSearch::Kind::todo)),
                        SearchExpr::or_({SearchExpr::tag("work", TagMode::exact),
                                         SearchExpr::tag("work", TagMode::withDescendants),
                                         SearchExpr::tag("x", TagMode::subtagsOnly)})}),
      needles);
  const std::vector<Needle> expected = {
      {"report", false, std::nullopt}, {"report", true, std::nullopt},
      {"work", false, TagMode::exact}, {"work", false, TagMode::withDescendants},
      {"/x", false, std::nullopt},
  };
  EXPECT_EQ(needles, expected);
  EXPECT_EQ(countOf(SearchExpr::not_(SearchExpr::term("a")), "a a a"), 0u);
}

TEST(SearchMatchCounter, CountsDistinctPlaces) {
  struct Case {
    const char* name;
    SearchExpr query;
    std::string text;
    std::size_t count;
  };
  const auto terms = [](std::vector<std::string> words) {
    std::vector<SearchExpr> parts;
    for (auto& w : words) parts.push_back(SearchExpr::term(std::move(w)));
    return SearchExpr::and_(std::move(parts));
  };
  const Case cases[] = {
      {"term inside words", SearchExpr::term("cat"), "Concatenate the cat", 2},
      {"one-word phrase is whole words", SearchExpr::phrase("cat"), "Concatenate the cat", 1},
      {"phrase with a blank matches anywhere", SearchExpr::phrase("at t"), "cat toy", 1},
      {"case folds", SearchExpr::term("APPLE"), "apple Apple", 2},
      {"diacritics count", SearchExpr::term("resume"), "r\xC3\xA9sum\xC3\xA9", 0},
      {"composed first", SearchExpr::term("\xC3\xA9"), "e\xCC\x81", 1},
      {"sharp s expands", SearchExpr::term("strasse"),
       "Stra\xC3\x9F"
       "e",
       1},
      {"sharp s in the needle",
       SearchExpr::term("stra\xC3\x9F"
                        "e"),
       "STRASSE", 1},
      {"no partial sharp s", SearchExpr::term("strae"),
       "Stra\xC3\x9F"
       "e",
       0},
      {"one needle never overlaps itself", SearchExpr::term("aa"), "aaaa", 2},
      {"overlapping needles are one place", terms({"xy", "yz"}), "xyz", 1},
      {"touching hits are two", terms({"xy", "zw"}), "xyzw", 2},
      {"term and phrase of one text",
       SearchExpr::and_({SearchExpr::term("cat"), SearchExpr::phrase("cat")}), "cat", 1},
      {"tag with descendants", SearchExpr::tag("work", TagMode::withDescendants),
       "#work #work/project #Work #workshop", 3},
      {"exact tag", SearchExpr::tag("work", TagMode::exact), "#work #work/project #Work", 2},
      {"subtags anywhere", SearchExpr::tag("x", TagMode::subtagsOnly), "#a/x and b/x", 2},
      {"empty text", SearchExpr::term("a"), "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(countOf(c.query, c.text), c.count) << c.name;
}

// The counting of text needles done the plain way: the whole text composed, every scalar folded
// on its own with a start and an end recorded for every folded byte.
struct PlainFold {
  std::string bytes;
  std::vector<std::size_t> starts, ends;
};

PlainFold plainFold(std::string_view text, bool expandSharpS) {
  PlainFold out;
  for (std::size_t i = 0; i < text.size();) {
    const detail::Utf8Scalar scalar = detail::decodeUtf8(text, i);
    std::string piece = detail::searchLowercased(text.substr(i, scalar.length));
    if (expandSharpS && piece == "\xC3\x9F") piece = "ss";
    for (char byte : piece) {
      out.bytes += byte;
      out.starts.push_back(i);
      out.ends.push_back(i + scalar.length);
    }
    i += scalar.length;
  }
  return out;
}

bool plainIsWord(char32_t c) { return c == U'_' || detail::isAlphanumericScalar(c); }

std::size_t plainCount(const std::vector<Needle>& needles, std::string_view input) {
  const std::string text = TextNormalization::composed(input);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const Needle& needle : needles) {
    const std::string composedNeedle = TextNormalization::composed(needle.text);
    const std::string once = plainFold(composedNeedle, false).bytes;
    if (once.empty()) continue;
    const bool sharpS =
        once.find("ss") != std::string::npos || once.find("\xC3\x9F") != std::string::npos;
    const std::string folded = plainFold(composedNeedle, sharpS).bytes;
    const PlainFold target = plainFold(text, sharpS);
    bool wordLike = false, blank = false;
    for (char32_t c : detail::searchScalars(folded)) {
      blank = blank || isWhitespaceScalar(c);
      wordLike = wordLike || plainIsWord(c);
    }
    const bool wholeWord = needle.isPhrase && wordLike && !blank;
    const std::string& bytes = target.bytes;
    for (std::size_t i = 0; i + folded.size() <= bytes.size();) {
      const std::size_t at = bytes.find(folded, i);
      if (at == std::string::npos) break;
      const std::size_t end = at + folded.size();
      bool accepted = true;
      if (wholeWord) {
        std::size_t before = at > 0 ? at - 1 : 0;
        while (before > 0 && (static_cast<unsigned char>(bytes[before]) & 0xC0) == 0x80) --before;
        accepted = (at == 0 || !plainIsWord(detail::decodeUtf8(bytes, before).value)) &&
                   (end == bytes.size() || !plainIsWord(detail::decodeUtf8(bytes, end).value));
      }
      if (accepted) {
        ranges.emplace_back(target.starts[at], target.ends[end - 1]);
        i = end;
      } else {
        i = at + 1;
      }
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::size_t regions = 0, runningEnd = 0;
  for (const auto& [start, end] : ranges) {
    if (regions > 0 && start < runningEnd) {
      runningEnd = std::max(runningEnd, end);
    } else {
      ++regions;
      runningEnd = end;
    }
  }
  return regions;
}

// Counting skips composing composed texts, folds ASCII in place and maps only the other
// scalars back; the counts must be those of the plain way, and so must a batch's counts.
TEST(SearchMatchCounter, CountsAsThePlainFoldingDoes) {
  const std::vector<std::vector<Needle>> queries = {
      {{"invoice", false, std::nullopt}},
      {{"Invoice", true, std::nullopt}},
      {{"caf\xC3\xA9", false, std::nullopt}, {"e", false, std::nullopt}},
      {{"cafe\xCC\x81", true, std::nullopt}},
      {{"strasse", false, std::nullopt}},
      {{"STRA\xC3\x9F", false, std::nullopt}, {"e s", true, std::nullopt}},
      {{"i\xCC\x87", false, std::nullopt}},
      {{"\xC3\xA5ngstr", false, std::nullopt}, {"k", true, std::nullopt}},
      {{"\xCF\x83", false, std::nullopt}},
      {{"\xE6\x9D\xB1", true, std::nullopt}, {"\xF0\x9F\x9A\x80", false, std::nullopt}},
      // A hit right after a scalar whose folded form is shorter or longer touches, never
      // overlaps, a hit on that scalar.
      {{"k", false, std::nullopt}, {"x", false, std::nullopt}},
      {{"\xC3\x9F", false, std::nullopt}, {"x", false, std::nullopt}},
      {{"i", false, std::nullopt}, {"x", false, std::nullopt}},
  };
  const std::string texts[] = {
      "Invoice: the invoice, INVOICES and reinvoiced",
      "Caf\xC3\xA9 cafe\xCC\x81 CAF\xC3\x89 caf\xC3\xA9s e\xCC\x81t\xC3\xA9",
      "Stra\xC3\x9F"
      "e STRASSE stra\xC3\x9F"
      "e s \xE1\xBA\x9E",
      "\xC4\xB0stanbul \xC4\xB0 i\xCC\x87 I",
      "\xE2\x84\xAB \xC3\x85ngstr\xC3\xB6m \xE2\x84\xAA and k K",
      "\xCE\xA3\xCE\x9F\xCE\xA3 \xCF\x83\xCF\x82",
      "\xE6\x9D\xB1\xE4\xBA\xAC \xE6\x9D\xB1 \xF0\x9F\x9A\x80x\xF0\x9F\x9A\x80",
      "bad \xFF bytes invoice \xC3",
      "\xE2\x84\xAAx \xE1\xBA\x9Ex \xC4\xB0x \xC3\x9Fx",
      "",
  };
  for (const auto& needles : queries) {
    std::vector<Note> notes;
    for (const std::string& text : texts) {
      EXPECT_EQ(SearchMatchCounter::count(needles, text), plainCount(needles, text))
          << needles.front().text << " in " << text;
      notes.push_back(Note{});
      notes.back().text = text;
    }
    // Enough notes that a batch is spread over threads.
    const std::vector<Note> once = notes;
    for (int copy = 0; copy < 6; ++copy) notes.insert(notes.end(), once.begin(), once.end());
    const std::vector<std::size_t> counts = SearchMatchCounter::countEach(needles, notes);
    ASSERT_EQ(counts.size(), notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i)
      EXPECT_EQ(counts[i], plainCount(needles, notes[i].text)) << i;
  }
}

}  // namespace
}  // namespace kivo
