#include "foundation/filename_key.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "foundation/durable_file.h"

namespace kivo {

std::string FilenameKey::make(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString composed = U_SUCCESS(status) ? nfc->normalize(text, status) : text;
  if (U_FAILURE(status)) composed = text;
  composed.toLower(icu::Locale::getRoot());
  std::string key;
  composed.toUTF8String(key);
  return key;
}

bool FilenameKey::isValidName(std::string_view name) noexcept {
  constexpr std::size_t kMaxNameBytes = 255;
  return isSafeFileName(name) && name.size() <= kMaxNameBytes;
}

}  // namespace kivo
