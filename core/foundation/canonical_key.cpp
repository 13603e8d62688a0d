#include "foundation/canonical_key.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "foundation/collapse_whitespace.h"
#include "foundation/title_key.h"

namespace kivo {

namespace {

bool isAscii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string CanonicalKey::make(std::string_view text) {
  // ASCII is already NFC and folds to its lower case.
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  s = nfc->normalize(s, status);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  // Folding can leave decomposed sequences behind.
  s = nfc->normalize(s, status);
  std::string out;
  if (U_FAILURE(status)) return out;
  s.toUTF8String(out);
  return out;
}

std::string TitleKey::make(std::string_view title) {
  return CanonicalKey::make(collapseWhitespace(title));
}

}  // namespace kivo
