#include "commands/backup_commands_app.h"

#include <QAction>

#include "environment/app_environment.h"
#include "mainwindow/main_window_state.h"

namespace kivo {

bool BackupCommands::isDisabled(MainWindowState* window) {
  if (!window) return true;
  if (window->importer()->phase().isRunning()) return true;
  if (window->backup().phase().kind != BackupModel::Phase::Kind::idle) return true;
  if (window->environment().operations().active() > 0) return true;
  return window->exporter().isRunning() || window->exporter().isChoosing();
}

void BackupCommands::install(QMenu& menu, const CommandPlugins::Focus& focus) {
  const auto add = [&](const char* title, const char* name, void (BackupModel::*start)()) {
    auto* action = menu.addAction(QString::fromUtf8(title));
    action->setObjectName(QString::fromLatin1(name));
    // Evaluated afresh whenever the menu opens; the model checks once more when it starts.
    const auto update = [action, focus] { action->setEnabled(!isDisabled(focus().mainWindow)); };
    QObject::connect(&menu, &QMenu::aboutToShow, action, update);
    update();
    QObject::connect(action, &QAction::triggered, action, [focus, start] {
      if (MainWindowState* window = focus().mainWindow) (window->backup().*start)();
    });
  };
  add(backupTitle, "backupNotes", &BackupModel::beginBackup);
  add(restoreTitle, "restoreBackup", &BackupModel::beginRestore);
}

}  // namespace kivo
