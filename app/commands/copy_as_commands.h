#pragma once

#include <QMenu>

#include "copyas/copy_as.h"
#include "menus/kivo_notes_commands.h"

namespace kivo {

class AppModel;
class MainWindowState;

// Edit ▸ "Copy As" with one item per format, kept directly below Copy. Main thread only.
struct CopyAsCommands {
  static const char* title(CopyAsFormat format);
  // The Edit menu's filler; without `app` the submenu is disabled.
  static CommandPlugins::Filler filler(AppModel* app);
  static bool canCopy(const CommandFocus& focus);
  static void copy(AppModel* app, const CommandFocus& focus, CopyAsFormat format);
  // Moves a "Copy As" submenu above or below Copy to directly below it; whether it moved.
  static bool moveCopyAsItem(QMenu& menu);
  static void placeCopyAsMenus(QMenuBar& bar);
};

// The copy of a main window: its environment, the clipboard and the banner for locked notes.
CopyAs mainWindowCopyAs(MainWindowState& window);

}  // namespace kivo
