#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The tabs of the settings window, in their order.
enum class SettingsTab {
  general,
  capture,
  appearance,
  typography,
  automation,
  sync,
  icloud,
  privacy,
  advanced
};

inline constexpr const char* kSettingsTabDefaultsKey = "Settings.tab";

std::string_view rawValue(SettingsTab tab) noexcept;
std::optional<SettingsTab> settingsTabFromRaw(std::string_view raw) noexcept;
std::string_view tabLabel(SettingsTab tab) noexcept;

// The tabs listed, leaving out the sync tabs this build does not offer.
std::vector<SettingsTab> visibleTabs(bool syncSetupAvailable, bool cloudSyncAvailable);
// The tab shown for a stored value: a value that names no listed tab shows General.
SettingsTab selectedTab(const std::optional<std::string>& stored, bool syncSetupAvailable,
                        bool cloudSyncAvailable);

}  // namespace kivo
