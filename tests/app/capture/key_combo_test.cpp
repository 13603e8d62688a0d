#include <gtest/gtest.h>

#include "captureui/capture_shortcut.h"
#include "common/shortcut_text.h"
#include "environment/capture_settings.h"

namespace kivo {
namespace {

constexpr std::uint64_t kShift = KeyCombo::shift;
constexpr std::uint64_t kControl = KeyCombo::control;
constexpr std::uint64_t kOption = KeyCombo::option;
constexpr std::uint64_t kCommand = KeyCombo::command;
constexpr std::uint64_t kCapsLock = 0x10000;
constexpr std::uint64_t kNumericPad = 0x200000;
constexpr std::uint64_t kFunction = 0x800000;

// The menus and the Capture settings write a shortcut alike, in the desktop's order and names.
TEST(KeyComboTest, ShortcutTextOrdersTheModifiersAsTheDesktopDoesAndNamesTheKey) {
  struct Case {
    KeyCombo combo;
    const char* text;
  };
  const Case cases[] = {
      {KeyCombo::defaultCombo(), "Ctrl+Alt+Super+N"},
      {{1, kControl | kShift | kCommand}, "Ctrl+Shift+Super+S"},
      {{96, kControl | kOption | kCommand}, "Ctrl+Alt+Super+?"},
      {{40, kCommand | kShift | kOption | kControl}, "Ctrl+Alt+Shift+Super+K"},
      {{29, kOption | kControl}, "Ctrl+Alt+0"},
      {{25, 0}, "9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortcutText(c.combo).toStdString(), c.text) << c.combo.keyCode;
    if (const auto sequence = keySequence(c.combo)) {
      EXPECT_EQ(desktopShortcutText(*sequence).toStdString(), c.text) << c.combo.keyCode;
    }
  }
  EXPECT_EQ(desktopShortcutText(QKeySequence("Ctrl+Shift+Delete, Meta+F5")).toStdString(),
            "Ctrl+Shift+Del, Super+F5");
}

TEST(KeyComboTest, KeyNameTableHoldsTheThirtySixLettersAndDigits) {
  const auto& names = KeyCombo::keyNames();
  ASSERT_EQ(names.size(), 36u);
  std::string seen;
  for (const auto& [code, name] : names) seen += name;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, "0123456789abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(names.at(45), 'n');
  EXPECT_EQ(names.at(0), 'a');
  EXPECT_EQ(names.at(29), '0');
}

TEST(KeyComboTest, AcceptanceRuleChecksModifiersFirstThenTheKey) {
  const std::string twoOf = "Use at least two of Ctrl, Alt and Super.";
  const std::string letter = "Use a letter or a number key.";
  struct Case {
    std::uint32_t keyCode;
    std::uint64_t modifiers;
    std::optional<KeyCombo> combo;
    std::string message;
  };
  const Case cases[] = {
      // Shift never counts towards the two.
      {45, kControl | kShift, std::nullopt, twoOf},
      {40, kCommand, std::nullopt, twoOf},
      {96, kControl | kOption, std::nullopt, letter},  // F5
      {96, kCommand, std::nullopt, twoOf},             // the modifier check comes first
      {82, kControl | kOption | kNumericPad, std::nullopt, letter},  // keypad 0
      {40, kControl | kOption | kShift, KeyCombo{40, 0xE0000}, ""},
      {40, kControl | kOption | kShift | kCapsLock, KeyCombo{40, 0xE0000}, ""},
      {45, kControl | kOption | kCommand | kFunction | 0xFF, KeyCombo{45, 0x1C0000}, ""},
  };
  for (const Case& c : cases) {
    const KeyComboAcceptance answer = acceptKeyPress(c.keyCode, c.modifiers);
    EXPECT_EQ(answer.combo, c.combo) << c.keyCode << " " << std::hex << c.modifiers;
    EXPECT_EQ(answer.message, c.message) << c.keyCode << " " << std::hex << c.modifiers;
  }
}

}  // namespace
}  // namespace kivo
