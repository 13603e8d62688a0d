#include "foundation/natural_order.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

namespace kivo {

NaturalOrder::NaturalOrder() {
  // The C locale maps to a tailoring that orders all capitals first; use the root order there.
  const std::string_view locale = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(locale == "en_US_POSIX" ? "" : locale.data(), &status);
  if (U_FAILURE(status) || collator == nullptr) {
    if (collator != nullptr) ucol_close(collator);
    return;
  }
  collator_.reset(collator, ucol_close);
  ucol_setStrength(collator_.get(), UCOL_SECONDARY);
  ucol_setAttribute(collator_.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
}

int NaturalOrder::compare(std::string_view a, std::string_view b) const {
  if (collator_) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult order =
        ucol_strcollUTF8(collator_.get(), a.data(), static_cast<int32_t>(a.size()), b.data(),
                         static_cast<int32_t>(b.size()), &status);
    if (U_SUCCESS(status)) return order == UCOL_LESS ? -1 : (order == UCOL_GREATER ? 1 : 0);
  }
  return a.compare(b);
}

}  // namespace kivo
