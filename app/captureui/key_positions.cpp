#include "captureui/key_positions.h"

#include <map>

namespace kivo {

namespace {

// linux/input-event-codes.h: KEY_1 … KEY_0, then the three letter rows.
const std::map<char, std::uint32_t>& scanCodes() {
  static const std::map<char, std::uint32_t> codes{
      {'1', 2},  {'2', 3},  {'3', 4},  {'4', 5},  {'5', 6},  {'6', 7},  {'7', 8},  {'8', 9},
      {'9', 10}, {'0', 11}, {'q', 16}, {'w', 17}, {'e', 18}, {'r', 19}, {'t', 20}, {'y', 21},
      {'u', 22}, {'i', 23}, {'o', 24}, {'p', 25}, {'a', 30}, {'s', 31}, {'d', 32}, {'f', 33},
      {'g', 34}, {'h', 35}, {'j', 36}, {'k', 37}, {'l', 38}, {'z', 44}, {'x', 45}, {'c', 46},
      {'v', 47}, {'b', 48}, {'n', 49}, {'m', 50}};
  return codes;
}

}  // namespace

std::optional<std::uint32_t> evdevScanCode(std::uint32_t keyCode) {
  const auto& names = KeyCombo::keyNames();
  const auto name = names.find(keyCode);
  if (name == names.end()) return std::nullopt;
  return scanCodes().at(name->second);
}

std::optional<std::uint32_t> keyCodeForScanCode(std::uint32_t scanCode) {
  for (const auto& [keyCode, name] : KeyCombo::keyNames())
    if (scanCodes().at(name) == scanCode) return keyCode;
  return std::nullopt;
}

std::optional<std::string> portalTrigger(const KeyCombo& combo) {
  const auto& names = KeyCombo::keyNames();
  const auto name = names.find(combo.keyCode);
  if (name == names.end()) return std::nullopt;
  std::string trigger;
  if (combo.modifiers & KeyCombo::control) trigger += "CTRL+";
  if (combo.modifiers & KeyCombo::option) trigger += "ALT+";
  if (combo.modifiers & KeyCombo::shift) trigger += "SHIFT+";
  if (combo.modifiers & KeyCombo::command) trigger += "LOGO+";
  return trigger + name->second;
}

}  // namespace kivo
