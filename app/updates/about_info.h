#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The four values the About window shows, read from the information file.
struct AboutInfo {
  static constexpr std::string_view nameKey = "KIVONOTES_DisplayName";
  static constexpr std::string_view versionKey = "KIVONOTES_Version";
  static constexpr std::string_view buildKey = "KIVONOTES_Build";
  static constexpr std::string_view copyrightKey = "KIVONOTES_Copyright";
  static constexpr std::string_view fallbackName = "Kivo Notes";

  std::string name{fallbackName};
  std::string version;
  std::string build;
  std::string copyright;

  bool operator==(const AboutInfo&) const = default;

  static AboutInfo read(const std::optional<nlohmann::json>& information);
  // The program's own information file, read afresh.
  static AboutInfo current();
  // The key's text with spaces and tabs trimmed; empty when missing or not text.
  static std::string infoValue(const std::optional<nlohmann::json>& information,
                               std::string_view key);

  // "Version 1.2 (345)", "Version 1.2", "Build 345", or empty for no line.
  std::string versionLine() const;
};

// The Help menu's About item: its title, and the opening of the "about" window.
struct AboutCommands {
  std::function<void(std::string_view windowId)> openWindow;

  static std::string title(const AboutInfo& info) { return "About " + info.name; }
  void perform() const {
    if (openWindow) openWindow("about");
  }
};

}  // namespace kivo
