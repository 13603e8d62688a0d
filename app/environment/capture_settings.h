#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
  static constexpr std::uint64_t shift = 0x20000;
  static constexpr std::uint64_t control = 0x40000;
  static constexpr std::uint64_t option = 0x80000;
  static constexpr std::uint64_t command = 0x100000;

  // The only keys a shortcut may use: the 36 letter and digit positions, by lower-case name.
  static const std::map<std::uint32_t, char>& keyNames();
  // The stored form: {"keyCode": …, "modifiers": …}.
  std::string encoded() const;
  // Both keys, integers that fit the fields; nullopt otherwise.
  static std::optional<KeyCombo> decode(std::string_view data);
};

// Whether a key press may become the shortcut: the combination it gives, or the sentence that
// says why not.
struct KeyComboAcceptance {
  std::optional<KeyCombo> combo;
  std::string message;

  bool operator==(const KeyComboAcceptance&) const = default;
};

// At least two of control, option and command (shift never counts), and a letter or digit key;
// every flag other than the four modifiers is dropped.
KeyComboAcceptance acceptKeyPress(std::uint32_t keyCode, std::uint64_t modifiers);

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
