#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "editor/typography_settings.h"

namespace kivo {

enum class EditorAppearance { light, dark };

std::string_view wireName(EditorAppearance appearance) noexcept;
nlohmann::ordered_json toJson(EditorAppearance appearance);
// Throws EditorDecodingError for anything but "light" or "dark".
EditorAppearance editorAppearanceFromJson(const nlohmann::json& json);

// Fonts and measures sent to a page; an absent field leaves the page's own default.
struct EditorTypography {
  std::optional<double> fontSize;
  std::optional<double> lineHeight;
  std::optional<double> lineWidth;
  std::optional<double> paragraphSpacing;
  std::optional<double> paragraphIndent;
  std::optional<std::string> fontText;
  std::optional<std::string> fontHeading;
  std::optional<std::string> fontCode;

  bool operator==(const EditorTypography&) const = default;

  // What a page needs of the user's settings: the clamped numbers that differ from the defaults,
  // and the fonts named exactly (case included) as an installed family that is also a valid
  // family name. Everything else is left absent, so the page keeps its own default.
  static EditorTypography fromSettings(const TypographySettings& settings,
                                       const std::set<std::string>& installedFamilies);

  // A family name may reach a page when it is 1 to 100 UTF-16 units long and holds none of
  // ; { } < > \ " and no line break: it ends up inside a style sheet.
  static bool isValidFontFamily(std::string_view name) noexcept;
  // A copy without the font names that are not valid family names.
  EditorTypography sanitized() const;
  // For each present font that is not a valid family name, in the order fontText, fontHeading,
  // fontCode: its JSON key and the name's length in UTF-16 units.
  std::vector<std::pair<std::string, std::int64_t>> rejectedFonts() const;
};

// Whether a family name may go into a page's style sheet (EditorTypography::isValidFontFamily).
inline bool isSafeFontFamilyName(std::string_view name) noexcept {
  return EditorTypography::isValidFontFamily(name);
}

// An object with the present fields only, numbers first. Encoding a number that is not finite
// throws EditorEncodingError. Decoding takes any subset of the eight keys; a present key of the
// wrong JSON type throws EditorDecodingError. Nothing is range-checked or sanitised here.
nlohmann::ordered_json toJson(const EditorTypography& typography);
EditorTypography editorTypographyFromJson(const nlohmann::json& json);

// What a setSettings message sets on the page; an absent field leaves the page's setting alone.
struct EditorSettings {
  std::optional<bool> hideMarkdown;
  std::optional<bool> autoSortTodos;
  std::optional<bool> showHeadingLevels;
  std::optional<bool> autocomplete;
  std::optional<bool> typewriterMode;
  std::optional<EditorTypography> typography;
  // Theme variables: "--mv-" custom property names to colours.
  std::optional<std::map<std::string, std::string>> theme;
  std::optional<EditorAppearance> appearance;
  std::optional<bool> reduceMotion;

  bool operator==(const EditorSettings&) const = default;
};

}  // namespace kivo
