#pragma once

#include <QMenu>
#include <optional>
#include <string>
#include <vector>

#include "menus/kivo_notes_commands.h"

class QWidget;

namespace kivo {

class AppModel;

inline constexpr const char* printTitle = "Print…";
inline constexpr const char* printFailedTitle = "The note could not be printed";

// How the selected notes of a main window are weighed when the note to print is chosen.
struct PrintTarget {
  struct Note {
    std::string id;
    bool isLocked = false;
    bool operator==(const Note&) const = default;
  };
  PrintTarget() = delete;
};

// File ▸ "Print…" (Ctrl+P): the note in the focused editor, else the one selected note of the
// focused main window, else the note of the focused note window. Locked notes never print.
// The item keeps no state: target and window are worked out afresh each time.
class PrintCommands {
 public:
  // The note pressing the item would print now; none disables it.
  static std::optional<std::string> target(AppModel* app, const CommandFocus& focus);
  // Where the print dialog and any alert go; none when no window can be found.
  static QWidget* window(const CommandFocus& focus);
  // The print flow: flushes an open session, reads and renders the note, and asks for a
  // printer window-modal on `window`. Returns at once; handles every failure itself.
  static void print(const std::string& noteId, AppModel& app, QWidget* window);

  static void add(QMenu& menu, const CommandPlugins::Focus& focus, AppModel* app);
  // `filler` followed by "Print…", the last of the group.
  static CommandPlugins::Filler adding(CommandPlugins::Filler filler, AppModel* app);
};

}  // namespace kivo
