#pragma once

#include <string_view>
#include <vector>

#include "editor/appearance_mode.h"
#include "editor/theme.h"
#include "editor/theme_catalog.h"

namespace kivo {

// Picks the one theme to show. Never fails: missing themes fall back step by step down to a
// theme built into the code, so there is always a complete palette. Stateless; it reads no
// desktop setting itself, the caller hands in the system's appearance and contrast.
struct ThemeResolver {
  // The variants that replace a standard-contrast theme when the system asks for more contrast.
  static constexpr std::string_view kLightContrastVariantID = "high-contrast";
  static constexpr std::string_view kDarkContrastVariantID = "oled-black";

  static Theme resolve(AppearanceMode mode, bool systemIsDark, bool increaseContrast,
                       std::string_view lightThemeID, std::string_view darkThemeID,
                       const std::vector<Theme>& catalog = ThemeCatalog::all());

  // The theme for an appearance whose wanted theme is missing: its default theme, the default
  // light theme, the first theme of the appearance (logged), the built-in theme (logged).
  static Theme fallbackTheme(ThemeAppearance appearance, const std::vector<Theme>& catalog);

  // A complete light theme with the default light id, made once.
  static const Theme& builtInTheme();
};

}  // namespace kivo
