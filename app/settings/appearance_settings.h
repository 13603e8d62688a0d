#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/theme.h"

namespace kivo {

// The themes of one appearance in picker order: `order`, then id.
std::vector<Theme> pickerThemes(ThemeAppearance appearance);
// The id a picker shows as selected for a stored id: the stored one when it is listed, else the
// appearance's default theme, else the first listed, else the stored id unchanged.
std::string effectiveThemeID(const std::string& stored, ThemeAppearance appearance);
// The line under a theme picker: where the palette comes from.
std::string themeSourceLine(const Theme& theme);
// The theme raised contrast shows instead of the chosen one, if any.
std::optional<Theme> contrastSubstitute(bool increaseContrast, const std::string& resolvedID,
                                        const std::string& chosenID);
// The note under the mode picker while raised contrast replaces the chosen theme.
std::string contrastNote(ThemeAppearance appearance, const Theme& substitute);

}  // namespace kivo
