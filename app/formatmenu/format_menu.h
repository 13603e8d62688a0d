#pragma once

#include <Qt>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "editor/editor_command.h"
#include "editor/editor_payloads.h"

class QKeyEvent;

namespace kivo {

// Features an editor may offer; the items of a missing feature are disabled.
struct EditorFeatures {
  std::int64_t rawValue = 0;
  static constexpr std::int64_t tables = 1;
  static constexpr std::int64_t folding = 2;
  static EditorFeatures all() { return {tables | folding}; }
  bool contains(std::int64_t member) const noexcept { return (rawValue & member) == member; }
  bool operator==(const EditorFeatures&) const = default;
};

// A key as the menu tree names it: a character, or one of the named keys.
enum class NamedKey { none, upArrow, downArrow, leftArrow, rightArrow, deleteKey };
struct ShortcutKey {
  char character = 0;
  NamedKey named = NamedKey::none;
  bool operator==(const ShortcutKey&) const = default;
};

// The modifiers of the menu tree (command, shift, option, control), mapped to this desktop's
// keys by one table (linuxShortcut).
struct ShortcutModifier {
  static constexpr unsigned command = 1;
  static constexpr unsigned shift = 2;
  static constexpr unsigned option = 4;
  static constexpr unsigned control = 8;
};
struct KeyboardShortcut {
  ShortcutKey key;
  unsigned modifiers = 0;
  bool operator==(const KeyboardShortcut&) const = default;
};

struct EditorMenuState {
  bool enabled = false;
  FormatState format;
  bool canFind = false;
  bool canOpenLink = false;
  EditorFeatures features = EditorFeatures::all();

  bool operator==(const EditorMenuState&) const = default;
  // No editor focused.
  static const EditorMenuState& disabled();
};

struct FormatMenuItem {
  std::string title;
  EditorCommandName command;
  std::optional<CommandArguments> args;
  std::optional<KeyboardShortcut> shortcut;
  // A physical key: matched by position, whatever character the layout gives it.
  std::optional<std::uint16_t> keyCode;

  bool operator==(const FormatMenuItem&) const = default;

  bool isEnabled(const EditorMenuState& state) const;
  // None for items without an on/off state.
  std::optional<bool> isChecked(const FormatState& format) const;
};

namespace FormatMenu {

struct Submenu {
  std::string title;
  std::vector<FormatMenuItem> items;
};
struct Divider {};
struct CopyLinkToHere {};
using Entry = std::variant<FormatMenuItem, Submenu, Divider, CopyLinkToHere>;

inline constexpr const char* copyLinkToHereTitle = "Copy Link to Here";
inline constexpr const char* title = "Format";
inline constexpr const char* pasteFromTitle = "Paste From";
inline constexpr const char* pasteCodeTitle = "Code";

const std::vector<Entry>& entries();
const std::vector<FormatMenuItem>& findItems();
// The items of entries() in menu order, submenus flattened.
const std::vector<FormatMenuItem>& allItems();
FormatMenuItem headingItem(int level);

// One key press as this desktop reports it.
struct KeyPress {
  int key = 0;  // Qt::Key
  Qt::KeyboardModifiers modifiers;
  std::string text;
  std::uint32_t nativeScanCode = 0;
};
std::optional<FormatMenuItem> itemMatching(const KeyPress& press);
// Key-press events only.
std::optional<FormatMenuItem> itemMatching(const QKeyEvent& event);

}  // namespace FormatMenu

// The item's shortcut on this desktop: Command as Ctrl, Option as Alt, with Shift added where
// the desktop takes the combination for itself; a combination with Control, which would be
// Super here and never reaches an application under GNOME or KDE, is replaced by a free one.
struct LinuxShortcut {
  int key = 0;  // Qt::Key
  Qt::KeyboardModifiers modifiers;
  bool operator==(const LinuxShortcut&) const = default;
};
std::optional<LinuxShortcut> linuxShortcut(const FormatMenuItem& item);
// The titles whose shortcut got Shift added.
const std::vector<std::string>& shiftAddedTitles();
// The titles whose Control combination is replaced, with their shortcut here.
const std::vector<std::pair<std::string, LinuxShortcut>>& replacedShortcuts();
// The evdev scan code (as X11 reports it) of the key right of the semicolon on a US keyboard.
inline constexpr std::uint32_t apostropheScanCode = 48;

}  // namespace kivo
