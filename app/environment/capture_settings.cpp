/*
 * Decides which key presses may become the capture shortcut, keeps the capture preferences in the
 * user's defaults and copies older preferences into them. A combination accepted by acceptKeyPress
 * can go to setCombo, which stores it as JSON; the next CaptureSettings made reads it back through
 * decode. Setters write the store first, then the member, then call onChange. The migration works
 * on the defaults alone and touches no CaptureSettings key.
 */
#include "environment/capture_settings.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/log.h"

namespace kivo {

namespace {

// Gives nullopt for a missing key, a negative or fractional number, another type or a value above
// `max`. With the 32-bit limit 45 passes, while -1, 45.0 and 4294967296 do not.
std::optional<std::uint64_t> unsignedField(const nlohmann::json& object, const char* key,
                                           std::uint64_t max) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and a large one would
  // not fit the signed read below.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value <= max) return value;
  } else if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value >= 0 && static_cast<std::uint64_t>(value) <= max) {
      return static_cast<std::uint64_t>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

// acceptKeyPress uses this map as its list of allowed keys. Code 0 is the letter a, so a zero
// keyCode cannot serve as "no key".
const std::map<std::uint32_t, char>& KeyCombo::keyNames() {
  // A function-local static is built once, safely across threads.
  static const std::map<std::uint32_t, char> names{
      {0, 'a'},  {11, 'b'}, {8, 'c'},  {2, 'd'},  {14, 'e'}, {3, 'f'},  {5, 'g'},  {4, 'h'},
      {34, 'i'}, {38, 'j'}, {40, 'k'}, {37, 'l'}, {46, 'm'}, {45, 'n'}, {31, 'o'}, {35, 'p'},
      {12, 'q'}, {15, 'r'}, {1, 's'},  {17, 't'}, {32, 'u'}, {9, 'v'},  {13, 'w'}, {7, 'x'},
      {16, 'y'}, {6, 'z'},  {29, '0'}, {18, '1'}, {19, '2'}, {20, '3'}, {21, '4'}, {23, '5'},
      {22, '6'}, {26, '7'}, {28, '8'}, {25, '9'}};
  return names;
}

KeyComboAcceptance acceptKeyPress(std::uint32_t keyCode, std::uint64_t modifiers) {
  const std::uint64_t chord =
      modifiers & (KeyCombo::control | KeyCombo::option | KeyCombo::command);
  // Each comparison counts as 0 or 1. Shift with control is 0x60000, masked to 0x40000, so held is
  // 1 and the press is refused; control with option is 0xC0000, held is 2 and it passes.
  const int held = ((chord & KeyCombo::control) != 0) + ((chord & KeyCombo::option) != 0) +
                   ((chord & KeyCombo::command) != 0);
  if (held < 2) return {std::nullopt, "Use at least two of Ctrl, Alt and Super."};
  if (!KeyCombo::keyNames().contains(keyCode)) {
    return {std::nullopt, "Use a letter or a number key."};
  }
  return {KeyCombo{keyCode, modifiers & (KeyCombo::control | KeyCombo::option | KeyCombo::command |
                                         KeyCombo::shift)},
          ""};
}

std::string KeyCombo::encoded() const {
  // The default combination is stored as {"keyCode":45,"modifiers":1835008}, the flags in decimal.
  return nlohmann::json{{"keyCode", keyCode}, {"modifiers", modifiers}}.dump();
}

std::optional<KeyCombo> KeyCombo::decode(std::string_view data) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends as nullopt.
  const nlohmann::json object = nlohmann::json::parse(data, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto keyCode = unsignedField(object, "keyCode", std::numeric_limits<std::uint32_t>::max());
  const auto modifiers =
      unsignedField(object, "modifiers", std::numeric_limits<std::uint64_t>::max());
  if (!keyCode || !modifiers) return std::nullopt;
  return KeyCombo{static_cast<std::uint32_t>(*keyCode), *modifiers};
}

CaptureSettings::CaptureSettings(UserDefaults& defaults, bool isDevelopmentBuild)
    : defaults_(defaults),
      shortcutEnabled_(defaults.boolean(shortcutEnabledKey).value_or(!isDevelopmentBuild)),
      combo_(KeyCombo::defaultCombo()),
      showInMenuBar_(defaults.boolean(showInMenuBarKey).value_or(true)),
      openAtLogin_(defaults.boolean(openAtLoginKey).value_or(false)) {
  // An absent key keeps the default set above; text that decode refuses falls back to the same
  // default.
  if (auto data = defaults.string(comboKey)) {
    combo_ = KeyCombo::decode(*data).value_or(KeyCombo::defaultCombo());
  }
}

void CaptureSettings::assign(bool& field, bool value, std::string_view key) {
  // Written before the comparison, so choosing a value that so far was only the default still
  // stores it.
  defaults_.set(key, value);
  if (field == value) return;
  // Set before onChange, so the handler reads the new value through the getters.
  field = value;
  if (onChange) onChange();
}

void CaptureSettings::setShortcutEnabled(bool value) {
  assign(shortcutEnabled_, value, shortcutEnabledKey);
}
void CaptureSettings::setShowInMenuBar(bool value) {
  assign(showInMenuBar_, value, showInMenuBarKey);
}
void CaptureSettings::setOpenAtLogin(bool value) { assign(openAtLogin_, value, openAtLoginKey); }

void CaptureSettings::setCombo(const KeyCombo& value) {
  // When unreadable text left combo_ at the default, setting that same default still replaces the
  // text, because the write comes before the comparison.
  defaults_.set(comboKey, value.encoded());
  if (combo_ == value) return;
  combo_ = value;
  if (onChange) onChange();
}

int migrateLegacyPreferences(const std::optional<std::string>& bundleIdentifier,
                             UserDefaults& defaults) {
  static constexpr std::string_view kMarker = "didMigrateLegacyPreferences";
  static constexpr std::array<std::string_view, 7> kKeys = {
      "MainWindow.layout", "MainWindow.scope",   "MainWindow.note", "MainWindow.workspace",
      "Export.settings",   "Templates.lastUsed", "Settings.tab"};
  static constexpr std::array<std::string_view, 2> kPrefixes = {"NSWindow Frame ",
                                                                "NSSplitView Subview Frames "};
  if (!bundleIdentifier) return 0;
  std::string legacyDomain;
  if (*bundleIdentifier == "com.saltfernstudio.kivonotes") {
    legacyDomain = "com.saltfernstudio.morvelin";
  } else if (*bundleIdentifier == "com.saltfernstudio.kivonotes.dev") {
    legacyDomain = "com.saltfernstudio.morvelin.dev";
  } else {
    return 0;
  }
  // The marker makes every later run return here, even if the old domain gains keys afterwards.
  if (defaults.boolean(kMarker).value_or(false)) return 0;

  const UserDefaults legacy(defaults.folder(), legacyDomain);
  std::vector<std::string> keys(kKeys.begin(), kKeys.end());
  // Keys that begin with one of the prefixes have varying endings, so they are found by listing
  // the old domain.
  for (const auto& key : legacy.keys()) {
    for (const auto prefix : kPrefixes) {
      if (key.starts_with(prefix)) {
        keys.push_back(key);
        break;
      }
    }
  }
  int copied = 0;
  for (const auto& key : keys) {
    // A value already present wins over the old one. This also lets a run that ended before the
    // marker was set be repeated without overwriting anything.
    if (defaults.object(key)) continue;
    auto value = legacy.object(key);
    if (!value) continue;
    defaults.set(key, std::move(*value));
    ++copied;
  }
  // Set also when nothing was copied, so a user without old preferences is not searched again.
  defaults.set(kMarker, true);
  Log::of("preferences-migration")
      .notice("legacy preferences copied once: " + std::to_string(copied) + " keys");
  return copied;
}

}  // namespace kivo
