/*
 * Chooses a theme by appearance and id, then swaps it for a contrast variant when one is asked for
 * and present. Lookups return pointers into the caller's catalogue, and the chosen theme is copied
 * out before returning. When a lookup fails, a chain of ever looser searches follows, ending in a
 * theme assembled from constants that needs no file.
 */
#include "editor/theme_resolver.h"

#include <algorithm>

#include "foundation/log.h"

namespace kivo {

namespace {

// An empty `appearance` matches themes of both kinds. The pointer is valid only as long as the
// catalogue is alive and unchanged.
const Theme* find(const std::vector<Theme>& catalog, std::string_view id,
                  std::optional<ThemeAppearance> appearance) {
  auto it = std::find_if(catalog.begin(), catalog.end(), [&](const Theme& theme) {
    return theme.id == id && (!appearance || theme.appearance == *appearance);
  });
  return it == catalog.end() ? nullptr : &*it;
}

std::string builtInEditorValue(std::string_view token) {
  // Exact names are tested before the suffixes, and the order matters: "color-popup-selected-bg"
  // also ends in "-bg" and would otherwise become fully transparent (#ffffff00).
  if (token == "color-bg" || token == "color-popup-bg") return "#ffffff";
  if (token == "color-selection") return "#0a84ff40";
  if (token == "color-popup-selected-bg") return "#0a84ff30";
  if (token == "color-search-match" || token == "color-search-match-current") return "#ffd60a70";
  if (token == "color-shadow") return "#00000030";
  if (token == "color-rule" || token == "color-quote-bar") return "#80808080";
  if (token.ends_with("-border")) return "#808080";
  if (token.ends_with("-bg")) return "#ffffff00";
  // Highlight tokens containing "dot" are opaque black; the remaining ones are transparent, so
  // they leave the text behind them readable.
  if (token.starts_with("highlight")) {
    return token.find("dot") != std::string_view::npos ? "#000000" : "#ffffff00";
  }
  return "#000000";
}

}  // namespace

Theme ThemeResolver::resolve(AppearanceMode mode, bool systemIsDark, bool increaseContrast,
                             std::string_view lightThemeID, std::string_view darkThemeID,
                             const std::vector<Theme>& catalog) {
  // `systemIsDark` counts only in system mode; an explicit light or dark mode overrides it.
  const bool dark =
      mode == AppearanceMode::dark || (mode == AppearanceMode::system && systemIsDark);
  const auto appearance = dark ? ThemeAppearance::dark : ThemeAppearance::light;
  // A stored id naming a theme of the other appearance counts as not found.
  const Theme* wanted = find(catalog, dark ? darkThemeID : lightThemeID, appearance);
  Theme theme = wanted ? *wanted : fallbackTheme(appearance, catalog);
  // A theme already marked high contrast is kept. The variant is searched by the requested
  // appearance, not by that of `theme`, so a light fallback standing in for a dark theme can still
  // give way to the dark variant. Without a variant the theme stays as it is.
  if (increaseContrast && theme.contrast == ThemeContrast::standard) {
    if (const Theme* variant =
            find(catalog, dark ? kDarkContrastVariantID : kLightContrastVariantID, appearance)) {
      theme = *variant;
    }
  }
  return theme;
}

Theme ThemeResolver::fallbackTheme(ThemeAppearance appearance, const std::vector<Theme>& catalog) {
  const auto defaultID = appearance == ThemeAppearance::dark ? ThemeCatalog::defaultDarkThemeID
                                                             : ThemeCatalog::defaultLightThemeID;
  if (const Theme* theme = find(catalog, defaultID, appearance)) return *theme;
  // This search ignores the appearance: a dark request may get a light theme here, which is
  // preferred to an arbitrary dark one.
  if (const Theme* theme = find(catalog, ThemeCatalog::defaultLightThemeID, std::nullopt)) {
    return *theme;
  }
  const auto& log = Log::of("appearance");
  log.fault("default theme " + std::string(ThemeCatalog::defaultLightThemeID) +
            " is not in the catalog");
  auto first = std::find_if(catalog.begin(), catalog.end(),
                            [&](const Theme& theme) { return theme.appearance == appearance; });
  if (first != catalog.end()) return *first;
  log.fault("no " + std::string(rawValue(appearance)) +
            " theme loaded, using the built-in fallback theme");
  // The built-in theme is light, whichever appearance was requested.
  return builtInTheme();
}

const Theme& ThemeResolver::builtInTheme() {
  static const Theme theme = [] {
    ThemeTable editor;
    // Iterating over the schema's own list gives a value to each editor token, including ones
    // added later.
    for (auto token : ThemeSchema::editorTokens) editor.emplace(token, builtInEditorValue(token));
    // These keys are spelled by hand and must match the shell token names. A new token needs an
    // entry here, or its colour reads as opaque black.
    ThemeTable shell = {{"accent", "#000000"},      {"background", "#ffffff"},
                        {"text", "#000000"},        {"secondary-text", "#000000"},
                        {"selection", "#0a84ff40"}, {"selection-text", "#000000"},
                        {"separator", "#80808080"}, {"search-highlight", "#ffd60a70"},
                        {"on-accent", "#ffffff"}};
    ThemeSource source{"Kivo Notes", "", "Built into Kivo Notes; the application's own licence",
                       ""};
    return Theme(ThemeSchema::version, std::string(ThemeCatalog::defaultLightThemeID), "Kivo Notes",
                 0, ThemeAppearance::light, ThemeContrast::standard, std::move(source), {},
                 std::move(editor), std::move(shell));
  }();
  return theme;
}

}  // namespace kivo
