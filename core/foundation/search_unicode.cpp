/*
 * Each helper turns UTF-8 into ICU's UTF-16 strings or into scalars, applies one Unicode operation
 * and hands back UTF-8, scalars or a yes or no. Bad input never raises an error here: ill-formed
 * bytes become U+FFFD or count as no match. The only state that outlives a call is the break
 * iterator each thread keeps for splitting text into clusters, and that split falls back on the
 * scalar functions when no iterator could be made.
 */
#include "foundation/search_unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace kivo::detail {

std::string searchNfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  // Without the NFC data the pointer must not be used, so the text goes back uncomposed instead of
  // the search failing.
  if (U_FAILURE(status)) return source.toUTF8String(out);
  icu::UnicodeString composed = nfc->normalize(source, status);
  if (U_FAILURE(status)) return source.toUTF8String(out);
  return composed.toUTF8String(out);
}

std::string searchLowercased(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  return s.toUTF8String(out);
}

std::vector<std::string> searchCharacters(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Break iterators are costly to create; one per thread is reused.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (!iterator) {
    // Without break data every scalar stands alone.
    for (char32_t c : searchScalars(text)) out.push_back(searchUtf8(std::u32string_view(&c, 1)));
    return out;
  }
  // The iterator works on `s` in place, so `s` must stay alive and unchanged until the loop ends.
  // Every call sets its own text before moving.
  iterator->setText(s);
  int32_t start = iterator->first();
  // Boundaries are UTF-16 offsets, not byte offsets: "e" followed by U+0301 gives 0 and 2, hence
  // one piece of three UTF-8 bytes.
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next()) {
    std::string piece;
    s.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

std::u32string searchScalars(std::string_view text) {
  std::u32string out;
  // A scalar takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence but still moves `i` on, so the
    // loop ends on any input.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string searchUtf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) {
    uint8_t buffer[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
    // Surrogates and values above 0x10FFFF have no UTF-8 form and are written as U+FFFD.
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
  }
  return out;
}

bool isAlphanumericScalar(char32_t c) noexcept {
  UChar32 u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhiteSpaceCharacter(std::string_view character) noexcept {
  if (character.empty()) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(character.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(character.size()), c);
  // An ill-formed start is negative and counts as no white space.
  return c >= 0 && isWhitespaceScalar(static_cast<char32_t>(c));
}

}  // namespace kivo::detail
