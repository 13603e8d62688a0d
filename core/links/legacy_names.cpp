/*
 * Builds the rename map on the first call and returns the same instance from then on.
 */
#include "links/legacy_names.h"

namespace kivo {

const std::map<std::string, std::string>& LegacyNames::themeRenames() {
  static const std::map<std::string, std::string> renames{
      {std::string(redThemeId), "kivo-red"},
      {std::string(darkThemeId), "kivo-dark"},
  };
  return renames;
}

}  // namespace kivo
