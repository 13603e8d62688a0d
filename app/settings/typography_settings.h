#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "editor/typography_settings.h"
#include "settings/settings_model.h"
#include "settings/typography_field.h"

namespace kivo {

// One entry of a font menu.
struct FontOption {
  std::string id;  // the family stored when chosen; empty for "Default"
  std::string label;
  bool isMissing = false;
  bool operator==(const FontOption&) const = default;
};

struct FontLists {
  std::vector<std::string> allFamilies;
  std::vector<std::string> codeFamilies;  // fixed-pitch ones first
  bool operator==(const FontLists&) const = default;
};

// What the desktop says of its fonts: every family, and those of fixed pitch.
struct InstalledFonts {
  std::vector<std::string> families;
  std::set<std::string> fixedPitch;
};

// The Typography tab's rules: the font menus and the writes of the one typography setting.
struct TypographyPaneModel {
  TypographyPaneModel() = delete;

  // The lists built from the installed fonts: hidden and unsafe names left out, in the locale's
  // natural order; code fonts of fixed pitch first.
  static FontLists buildFontLists(const InstalledFonts& fonts);
  // The process-wide lists, built on first use from `read` and kept until emptied.
  static const FontLists& fontLists(const std::function<InstalledFonts()>& read);
  static void emptyFontListsCache();
  // "Default", the stored family when it is not offered, then every family.
  static std::vector<FontOption> fontOptions(const std::vector<std::string>& families,
                                             const std::string& stored);
  // The notice under a font menu whose stored family is missing.
  static std::string missingNotice(const std::string& family);
  static std::string missingAccessibilityLabel(std::string_view title, const std::string& family);

  using FontField = std::string TypographySettings::*;
  static void setFont(SettingsModel& settings, FontField field, const std::string& family);
  static void setNumber(SettingsModel& settings, TypographyField field, double value);
  static void restoreDefaults(SettingsModel& settings);
};

}  // namespace kivo
