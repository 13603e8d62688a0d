#include "settings/settings_tab.h"

#include <algorithm>

namespace kivo {

namespace {
struct TabRow {
  SettingsTab tab;
  std::string_view raw;
  std::string_view label;
};
constexpr TabRow kTabs[] = {
    {SettingsTab::general, "general", "General"},
    {SettingsTab::capture, "capture", "Capture"},
    {SettingsTab::appearance, "appearance", "Appearance"},
    {SettingsTab::typography, "typography", "Typography"},
    {SettingsTab::automation, "automation", "Automation"},
    {SettingsTab::sync, "sync", "Sync"},
    {SettingsTab::icloud, "icloud", "Shared Folder"},
    {SettingsTab::privacy, "privacy", "Privacy"},
    {SettingsTab::advanced, "advanced", "Advanced"},
};
const TabRow& row(SettingsTab tab) {
  return *std::find_if(std::begin(kTabs), std::end(kTabs),
                       [tab](const TabRow& r) { return r.tab == tab; });
}
}  // namespace

std::string_view rawValue(SettingsTab tab) noexcept { return row(tab).raw; }
std::string_view tabLabel(SettingsTab tab) noexcept { return row(tab).label; }

std::optional<SettingsTab> settingsTabFromRaw(std::string_view raw) noexcept {
  for (const TabRow& r : kTabs) {
    if (r.raw == raw) return r.tab;
  }
  return std::nullopt;
}

std::vector<SettingsTab> visibleTabs(bool syncSetupAvailable, bool cloudSyncAvailable) {
  std::vector<SettingsTab> tabs;
  for (const TabRow& r : kTabs) {
    if (r.tab == SettingsTab::sync && !syncSetupAvailable) continue;
    if (r.tab == SettingsTab::icloud && !cloudSyncAvailable) continue;
    tabs.push_back(r.tab);
  }
  return tabs;
}

SettingsTab selectedTab(const std::optional<std::string>& stored, bool syncSetupAvailable,
                        bool cloudSyncAvailable) {
  const std::optional<SettingsTab> tab = stored ? settingsTabFromRaw(*stored) : std::nullopt;
  if (!tab) return SettingsTab::general;
  const auto listed = visibleTabs(syncSetupAvailable, cloudSyncAvailable);
  return std::find(listed.begin(), listed.end(), *tab) != listed.end() ? *tab
                                                                       : SettingsTab::general;
}

}  // namespace kivo
