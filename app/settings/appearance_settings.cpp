#include "settings/appearance_settings.h"

#include <algorithm>

#include "editor/theme_catalog.h"

namespace kivo {

std::vector<Theme> pickerThemes(ThemeAppearance appearance) {
  std::vector<Theme> themes = ThemeCatalog::themes(appearance);
  std::stable_sort(themes.begin(), themes.end(), [](const Theme& a, const Theme& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.id < b.id;
  });
  return themes;
}

std::string effectiveThemeID(const std::string& stored, ThemeAppearance appearance) {
  const std::vector<Theme> themes = pickerThemes(appearance);
  const auto has = [&](std::string_view id) {
    return std::any_of(themes.begin(), themes.end(), [&](const Theme& t) { return t.id == id; });
  };
  if (has(stored)) return stored;
  const std::string_view standard = appearance == ThemeAppearance::dark
                                        ? ThemeCatalog::defaultDarkThemeID
                                        : ThemeCatalog::defaultLightThemeID;
  if (has(standard)) return std::string(standard);
  if (!themes.empty()) return themes.front().id;
  return stored;
}

std::string themeSourceLine(const Theme& theme) {
  const ThemeSource& source = theme.source;
  if (source.project == "Kivo Notes") return "Kivo Notes theme";
  return "Palette: " + source.project + " \u00b7 " + source.license + " \u00b7 " + source.copyright;
}

std::optional<Theme> contrastSubstitute(bool increaseContrast, const std::string& resolvedID,
                                        const std::string& chosenID) {
  if (!increaseContrast || resolvedID == chosenID) return std::nullopt;
  const auto resolved = ThemeCatalog::theme(resolvedID);
  const auto chosen = ThemeCatalog::theme(chosenID);
  if (!resolved || resolved->contrast != ThemeContrast::high) return std::nullopt;
  if (!chosen || chosen->contrast != ThemeContrast::standard) return std::nullopt;
  return resolved;
}

std::string contrastNote(ThemeAppearance appearance, const Theme& substitute) {
  return std::string("High contrast is on in the system settings, so the ") +
         (appearance == ThemeAppearance::dark ? "dark" : "light") + " theme shows as " +
         substitute.name + ".";
}

}  // namespace kivo
