#pragma once

#include <QMenu>

#include "menus/kivo_notes_commands.h"

namespace kivo {

// File ▸ "Backup Notes…" and "Restore Backup…" for the backup model of the focused main window;
// no shortcuts.
struct BackupCommands {
  static constexpr const char* backupTitle = "Backup Notes…";
  static constexpr const char* restoreTitle = "Restore Backup…";

  // Disabled without a focused main window, while its import runs, while its backup model is
  // not idle, while any library-wide operation runs, and while its export runs or waits in its
  // panel.
  static bool isDisabled(MainWindowState* window);
  static void install(QMenu& menu, const CommandPlugins::Focus& focus);
};

}  // namespace kivo
