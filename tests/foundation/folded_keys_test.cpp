#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "foundation/canonical_key.h"
#include "foundation/collapse_whitespace.h"
#include "foundation/search_fold.h"
#include "foundation/text_normalization.h"
#include "foundation/title_key.h"

using namespace kivo;

namespace {

const std::string kComposedE = "\u00E9";     // U+00E9
const std::string kDecomposedE = "e\u0301";  // e + U+0301

}  // namespace

TEST(CollapseWhitespace, TrimsAndCollapsesTheParserWhitespaceClass) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {" a \t\n b ", "a b"},
      {"a\u00A0b", "a b"},        // no-break space
      {"a\u2003\u3000b", "a b"},  // em space, ideographic space
      {"a\v\f\rb", "a b"},
      {"a\u200Bb", "a\u200Bb"},  // zero-width space is not whitespace
      {"a\x1Cz", "a\x1Cz"},      // nor is U+001C
      {"", ""},
      {" \t\u00A0 ", ""},
      {"Caf" + kDecomposedE + "  X", "Caf" + kDecomposedE + " X"},  // no normalisation
  };
  for (const auto& c : cases) EXPECT_EQ(collapseWhitespace(c.input), c.expected) << c.input;
}

// Keys are stored and compared across devices, so this table pins them down exactly.
TEST(TitleKey, FoldsTitlesToOneStoredKey) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {" My  Note ", "my note", true},
      {"Stra\u00DFe", "STRASSE", true},
      {"Caf" + kComposedE, "caf" + kDecomposedE, true},
      {"CAF" + kComposedE, "Caf\u00C9", true},
      {"\u03A3\u03BF\u03C6\u03AF\u03B1", "\u03C3\u03BF\u03C6\u03AF\u03B1", true},
      {"\u03C2", "\u03C3", true},           // final sigma folds to sigma
      {"Caf" + kComposedE, "Cafe", false},  // diacritics stay
      {"\uFF21", "a", false},               // full-width A stays full-width
      {"Note\u200B", "Note", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TitleKey::make(c.a) == TitleKey::make(c.b), c.same) << c.a << " | " << c.b;
  }
  EXPECT_EQ(TitleKey::make(" My  Note "), "my note");
  EXPECT_EQ(TitleKey::make("Stra\u00DFe"), "strasse");
  EXPECT_EQ(TitleKey::make("Caf" + kDecomposedE), "caf" + kComposedE);
  EXPECT_EQ(TitleKey::make(" \t "), "");
}

TEST(TitleKey, IgnoresTheProcessLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale saved = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  const std::string dottedCapital = TitleKey::make("ISTANBUL");
  const std::string nonAscii = TitleKey::make("\u0130stanbul \u00C4");  // İstanbul Ä
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(dottedCapital, "istanbul");
  // Default folding: İ becomes i + combining dot above, never a Turkic dotless form.
  EXPECT_EQ(nonAscii, "i\u0307stanbul \u00E4");
}

TEST(CanonicalKey, FoldsWithoutTouchingWhitespace) {
  EXPECT_EQ(CanonicalKey::make(" Work/Projects "), " work/projects ");
  EXPECT_EQ(TitleKey::make(" Work/Projects "), "work/projects");
  EXPECT_EQ(CanonicalKey::make("R" + kDecomposedE + "SUM" + kComposedE),
            "r" + kComposedE + "sum" + kComposedE);
  EXPECT_EQ(CanonicalKey::make("a  b"), "a  b");
}

TEST(TextNormalization, LineEndingsBecomeLineFeeds) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"a\nb", "a\nb"},     {"a\r", "a\n"}, {"a\r\n", "a\n"},
      {"\r\r\n", "\n\n"},   {"", ""},       {"a\rb\r\nc\n\rd", "a\nb\nc\n\nd"},
      {"\u2028", "\u2028"},  // line separator is left alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextNormalization::normalizeLineEndings(c.input), c.expected) << c.input;
  }
}

namespace {

// NFC through ICU's UTF-16 strings with nothing skipped: what a composed text must equal.
std::string composedByIcu(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const icu::UnicodeString result =
      nfc->normalize(icu::UnicodeString::fromUTF8(
                         icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                     status);
  std::string out;
  return result.toUTF8String(out);
}

}  // namespace

TEST(TextNormalization, ComposedTextsAreRecognisedWithoutChangingTheResult) {
  const std::string texts[] = {
      "",
      "plain ASCII #tag",
      "Caf" + kComposedE,
      "Caf" + kDecomposedE,
      "ASCII first, then e\u0301 at the end",
      "\u212B ngstr\u00F6m",      // a singleton that composition replaces
      "\u1100\u1161 and \uAC00",  // conjoining jamo and a syllable
      "a\u0301\u0323 reordered marks",
      "\u0301 a leading mark",
      "\U0001F680 \u6771\u4EAC \u0395\u03BB",
      "bad \xFF byte",
      "cut \xC3",
      "surrogate \xED\xA0\x80 bytes",
      "\xEF\xBF\xBD a real replacement character",
  };
  for (const std::string& text : texts) {
    const std::string expected = composedByIcu(text);
    EXPECT_EQ(TextNormalization::composed(text), expected) << text;
    EXPECT_EQ(TextNormalization::isComposed(text), expected == text) << text;
  }
}

TEST(TextNormalization, IdenticalMeansSameBytes) {
  EXPECT_FALSE(TextNormalization::isIdentical("Caf" + kComposedE, "Caf" + kDecomposedE));
  EXPECT_TRUE(TextNormalization::isIdentical("", std::string_view()));
  EXPECT_TRUE(TextNormalization::isIdentical("a\nb", "a\nb"));
  EXPECT_FALSE(TextNormalization::isIdentical("ab", "ab "));
}

TEST(SearchFold, FoldsCaseAndDiacriticsOfNonAsciiText) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"ABC Def", "abc def"},
      {"Caf" + kComposedE, "cafe"},
      {"CAF" + kDecomposedE, "cafe"},
      {"Stra\u00DFe", "strasse"},
      {"Fran\u00E7ais \u00C5ngstr\u00F6m", "francais angstrom"},
      {"\u304C", "\u304B"},              // が -> か
      {"\uAC00", "\uAC00"},              // Hangul syllable is recomposed, not left as jamo
      {"\u0915\u0941", "\u0915\u0941"},  // Devanagari vowel sign stays
      {"", ""},
      // A mark after an ASCII letter belongs to that letter, wherever it stands.
      {"xA\u030Ay ab\u0301c DEF", "xay abc def"},
      {"\u1100\u1161 Q", "\uAC00 q"},  // conjoining jamo compose
  };
  for (const auto& c : cases) EXPECT_EQ(searchFold(c.input), c.expected) << c.input;
  // The indexer and the query side meet only if a term folds like the text that holds it.
  EXPECT_NE(searchFold("Le Caf" + kComposedE + " Noir").find(searchFold("CAF" + kDecomposedE)),
            std::string::npos);
}
