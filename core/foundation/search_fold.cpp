#include "foundation/search_fold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kivo {

namespace {

bool containsNonAscii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// A diacritic is a nonspacing mark with the Diacritic property: accents, cedillas, the kana
// voicing marks. Vowel signs of Indic scripts are nonspacing marks too but not diacritics,
// and removing them would merge unrelated words.
bool isDiacriticMark(UChar32 c) noexcept {
  return u_charType(c) == U_NON_SPACING_MARK && u_hasBinaryProperty(c, UCHAR_DIACRITIC);
}

}  // namespace

std::string searchFold(std::string_view text) {
  if (!containsNonAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  s = nfd->normalize(s, status);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  // Folding can produce precomposed letters again (and their marks must go too).
  s = nfd->normalize(s, status);
  icu::UnicodeString bare;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    if (!isDiacriticMark(c)) bare.append(c);
    i += U16_LENGTH(c);
  }
  bare = nfc->normalize(bare, status);
  std::string out;
  if (U_FAILURE(status)) return out;
  bare.toUTF8String(out);
  return out;
}

}  // namespace kivo
