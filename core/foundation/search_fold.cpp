#include "foundation/search_fold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kivo {

namespace {

// A diacritic is a nonspacing mark with the Diacritic property: accents, cedillas, the kana
// voicing marks. Vowel signs of Indic scripts are nonspacing marks too but not diacritics,
// and removing them would merge unrelated words.
bool isDiacriticMark(UChar32 c) noexcept {
  return u_charType(c) == U_NON_SPACING_MARK && u_hasBinaryProperty(c, UCHAR_DIACRITIC);
}

void appendAsciiLowered(std::string& out, std::string_view text) {
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void appendFolded(std::string& out, std::string_view text) {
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
  if (U_SUCCESS(status)) bare.toUTF8String(out);
}

}  // namespace

std::string searchFold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (!containsNonASCII(text)) {
    appendAsciiLowered(out, text);
    return out;
  }
  // Only the non-ASCII runs go through ICU, each with the ASCII character before it (a mark
  // may combine with it). Every ASCII character is a normalisation boundary and folds on its
  // own, so the pieces put together equal the fold of the whole text.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t runStart = pos;
    while (runStart < text.size() && static_cast<unsigned char>(text[runStart]) < 0x80) ++runStart;
    if (runStart == text.size()) {
      appendAsciiLowered(out, text.substr(pos));
      break;
    }
    const std::size_t segmentStart = runStart > pos ? runStart - 1 : runStart;
    std::size_t runEnd = runStart;
    while (runEnd < text.size() && static_cast<unsigned char>(text[runEnd]) >= 0x80) ++runEnd;
    appendAsciiLowered(out, text.substr(pos, segmentStart - pos));
    appendFolded(out, text.substr(segmentStart, runEnd - segmentStart));
    pos = runEnd;
  }
  return out;
}

bool containsNonASCII(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace kivo
