#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/user_defaults.h"

namespace kivo {

// A global shortcut: a key position and modifier flags (shift 0x20000, control 0x40000,
// option 0x80000, command 0x100000).
struct KeyCombo {
  std::uint32_t keyCode = 0;
  std::uint64_t modifiers = 0;

  bool operator==(const KeyCombo&) const = default;

  // N with control, option and command.
  static constexpr KeyCombo defaultCombo() { return KeyCombo{45, 0x1C0000}; }
  // The stored form: {"keyCode": …, "modifiers": …}.
  std::string encoded() const;
  // Both keys, integers that fit the fields; nullopt otherwise.
  static std::optional<KeyCombo> decode(std::string_view data);
};

// The capture preferences of the user on this computer, in the user's defaults under "Capture."
// keys, whichever library is open. Read once when made; each assignment writes its key at once.
class CaptureSettings {
 public:
  static constexpr std::string_view shortcutEnabledKey = "Capture.shortcutEnabled";
  static constexpr std::string_view comboKey = "Capture.combo";
  static constexpr std::string_view showInMenuBarKey = "Capture.showInMenuBar";
  static constexpr std::string_view openAtLoginKey = "Capture.openAtLogin";

  // Loading writes nothing: an unreadable value stays stored until it is assigned.
  CaptureSettings(UserDefaults& defaults, bool isDevelopmentBuild);

  bool shortcutEnabled() const noexcept { return shortcutEnabled_; }
  const KeyCombo& combo() const noexcept { return combo_; }
  bool showInMenuBar() const noexcept { return showInMenuBar_; }
  bool openAtLogin() const noexcept { return openAtLogin_; }

  // Each writes its key, also when the value is the same; onChange hears real changes only.
  void setShortcutEnabled(bool value);
  void setCombo(const KeyCombo& value);
  void setShowInMenuBar(bool value);
  void setOpenAtLogin(bool value);
  std::function<void()> onChange;

 private:
  void assign(bool& field, bool value, std::string_view key);

  UserDefaults& defaults_;
  bool shortcutEnabled_;
  KeyCombo combo_;
  bool showInMenuBar_;
  bool openAtLogin_;
};

// Copies, once per user, the window, export, template and settings-tab preferences of the
// earlier bundle identifier's domain (a file of that name beside `defaults`) into `defaults`.
// Answers the number of keys copied.
int migrateLegacyPreferences(const std::optional<std::string>& bundleIdentifier,
                             UserDefaults& defaults);

}  // namespace kivo
