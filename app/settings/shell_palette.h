#pragma once

#include <map>

#include "editor/theme.h"
#include "environment/appearance_controller.h"

namespace kivo {

// The nine chrome colours of the theme in force, opaque under Reduce Transparency.
struct ShellPalette {
  std::map<ShellToken, ThemeColor> tokens;
  bool reduceTransparency = false;
  bool reduceMotion = false;
  bool operator==(const ShellPalette&) const = default;

  explicit ShellPalette(const ResolvedAppearance& resolved);
  // The palette of the default light theme, for views no injector covers.
  static const ShellPalette& standard();
  const ThemeColor& color(ShellToken token) const { return tokens.at(token); }
};

}  // namespace kivo
