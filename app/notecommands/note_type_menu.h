#pragma once

#include <optional>
#include <string>
#include <vector>

#include "library/note_command_state.h"
#include "parser/note_type.h"

namespace kivo {

// The items that set or clear the type of the selected notes, shared by the Note menu's "Type"
// submenu and the editor pane's type menu, and the texts of that toolbar menu.
struct NoteTypeMenu {
  struct Item {
    std::string title;
    std::optional<NoteType> type;  // none removes the type
    char key = 0;
    // In QKeySequence's form.
    std::string modifiers;
    bool operator==(const Item&) const = default;
  };

  NoteTypeMenu() = delete;
  static const std::vector<Item>& items();
  // "Alt+1" and so on.
  static std::string shortcut(const Item& item);
  // Whether the items (and the toolbar menu) can act on the state's notes.
  static bool isEnabled(const NoteCommandState& state);

  // The toolbar menu's label, tooltip and accessible name.
  static std::string toolbarTitle(const NoteCommandState& state);
  static std::string toolbarToolTip(const NoteCommandState& state);
  static std::string toolbarAccessibleName(const NoteCommandState& state);
};

}  // namespace kivo
