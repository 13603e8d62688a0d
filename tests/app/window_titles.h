#pragma once

#include <QString>
#include <string_view>

#include "common/app_display_name.h"

namespace kivo::test {

// The title of a main or note window that shows `shown`, written out as a person reads it.
inline QString shownTitle(std::string_view shown) {
  return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())) + " \u2014 " +
         QString::fromStdString(appDisplayName());
}
// The title of a window that shows nothing it may tell.
inline QString appNameTitle() { return QString::fromStdString(appDisplayName()); }

}  // namespace kivo::test
