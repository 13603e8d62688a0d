#include "settings/typography_settings.h"

#include <algorithm>

#include "editor/editor_settings.h"
#include "foundation/natural_order.h"

namespace kivo {

namespace {
std::optional<FontLists>& cache() {
  static std::optional<FontLists> lists;
  return lists;
}
}  // namespace

FontLists TypographyPaneModel::buildFontLists(const InstalledFonts& fonts) {
  FontLists lists;
  for (const std::string& family : fonts.families) {
    if (family.empty() || family.front() == '.' || !isSafeFontFamilyName(family)) continue;
    lists.allFamilies.push_back(family);
  }
  std::sort(lists.allFamilies.begin(), lists.allFamilies.end(), NaturalOrder());
  lists.allFamilies.erase(std::unique(lists.allFamilies.begin(), lists.allFamilies.end()),
                          lists.allFamilies.end());
  for (const std::string& family : lists.allFamilies) {
    if (fonts.fixedPitch.contains(family)) lists.codeFamilies.push_back(family);
  }
  for (const std::string& family : lists.allFamilies) {
    if (!fonts.fixedPitch.contains(family)) lists.codeFamilies.push_back(family);
  }
  return lists;
}

const FontLists& TypographyPaneModel::fontLists(const std::function<InstalledFonts()>& read) {
  if (!cache()) cache() = buildFontLists(read());
  return *cache();
}

void TypographyPaneModel::emptyFontListsCache() { cache().reset(); }

std::vector<FontOption> TypographyPaneModel::fontOptions(const std::vector<std::string>& families,
                                                         const std::string& stored) {
  std::vector<FontOption> options{{"", "Default", false}};
  if (!stored.empty() && std::find(families.begin(), families.end(), stored) == families.end()) {
    options.push_back({stored, "Default (" + stored + " missing)", true});
  }
  for (const std::string& family : families) options.push_back({family, family, false});
  return options;
}

std::string TypographyPaneModel::missingNotice(const std::string& family) {
  return "\u201c" + family + "\u201d is not installed. The editor uses its default font.";
}

std::string TypographyPaneModel::missingAccessibilityLabel(std::string_view title,
                                                           const std::string& family) {
  return std::string(title) + ": " + family +
         " is not installed. The editor uses its default font.";
}

void TypographyPaneModel::setFont(SettingsModel& settings, FontField field,
                                  const std::string& family) {
  TypographySettings typography = settings.snapshot().typography;
  typography.*field = family;
  settings.set(SettingKeys::typography, typography);
}

void TypographyPaneModel::setNumber(SettingsModel& settings, TypographyField field, double value) {
  TypographySettings typography = settings.snapshot().typography;
  typography.*keyPath(field) = value;
  settings.set(SettingKeys::typography, typography);
}

void TypographyPaneModel::restoreDefaults(SettingsModel& settings) {
  settings.set(SettingKeys::typography, TypographySettings::defaultValue());
}

}  // namespace kivo
