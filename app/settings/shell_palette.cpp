#include "settings/shell_palette.h"

#include "editor/theme_catalog.h"
#include "editor/theme_resolver.h"

namespace kivo {

ShellPalette::ShellPalette(const ResolvedAppearance& resolved)
    : reduceTransparency(resolved.reduceTransparency), reduceMotion(resolved.reduceMotion) {
  const Theme& theme = resolved.theme;
  for (ShellToken token : kAllShellTokens) tokens[token] = theme.shellColor(token);
  if (!reduceTransparency) return;
  const double base = theme.appearance == ThemeAppearance::dark ? 0 : 1;
  const ThemeColor background = tokens[ShellToken::background];
  const double a = background.alpha;
  const ThemeColor flat{background.red * a + base * (1 - a), background.green * a + base * (1 - a),
                        background.blue * a + base * (1 - a), 1};
  // Every token lies on the flattened background, not on the base.
  for (auto& [token, color] : tokens) {
    if (token == ShellToken::background) continue;
    const double t = color.alpha;
    color = {color.red * t + flat.red * (1 - t), color.green * t + flat.green * (1 - t),
             color.blue * t + flat.blue * (1 - t), 1};
  }
  tokens[ShellToken::background] = flat;
}

const ShellPalette& ShellPalette::standard() {
  static const ShellPalette palette = [] {
    ResolvedAppearance resolved;
    resolved.theme =
        ThemeResolver::resolve(AppearanceMode::light, false, false,
                               ThemeCatalog::defaultLightThemeID, ThemeCatalog::defaultDarkThemeID);
    return ShellPalette(resolved);
  }();
  return palette;
}

}  // namespace kivo
