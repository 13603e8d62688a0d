#include "foundation/text_normalization.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "foundation/utf8.h"

namespace kivo {

std::string TextNormalization::normalizeLineEndings(std::string text) {
  const std::size_t firstCR = text.find('\r');
  if (firstCR == std::string::npos) return text;
  // In place: the output never outruns the input.
  std::size_t write = firstCR;
  bool afterCR = false;
  for (std::size_t read = firstCR; read < text.size(); ++read) {
    const char c = text[read];
    if (c == '\r') {
      text[write++] = '\n';
      afterCR = true;
    } else {
      if (!(c == '\n' && afterCR)) text[write++] = c;
      afterCR = false;
    }
  }
  text.resize(write);
  return text;
}

bool TextNormalization::isIdentical(std::string_view a, std::string_view b) noexcept {
  return a == b;  // string_view compares bytes
}

bool TextNormalization::isComposed(std::string_view text) {
  if (detail::asciiRun(text, 0, text.size()) == text.size()) return true;
  // ICU reads ill-formed bytes as U+FFFD, so such a text never comes back unchanged.
  if (!detail::isValidUtf8(text)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return true;
  const bool normalized = nfc->isNormalizedUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  return U_SUCCESS(status) && normalized;
}

std::string TextNormalization::composed(std::string_view text) {
  if (isComposed(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString result = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace kivo
