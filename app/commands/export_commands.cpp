#include "commands/export_commands.h"

#include <QAction>
#include <QKeySequence>

#include "mainwindow/main_window_state.h"

namespace kivo {

namespace {

bool canExport(MainWindowState* window) {
  // A shown report must be dismissed before the next export can begin.
  return window && window->exportTarget() && !window->isImportOrExportBusy() &&
         std::holds_alternative<ExportModel::Idle>(window->exporter().phase());
}

}  // namespace

void addExportCommands(QMenu& menu, const CommandPlugins::Focus& focus) {
  auto* action = menu.addAction(QString::fromUtf8(exportNotesTitle));
  action->setObjectName(QStringLiteral("exportNotes"));
  action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
  // Evaluated afresh whenever the menu opens and again when the item fires.
  const auto update = [action, focus] { action->setEnabled(canExport(focus().mainWindow)); };
  QObject::connect(&menu, &QMenu::aboutToShow, action, update);
  update();
  QObject::connect(action, &QAction::triggered, action, [focus] {
    MainWindowState* window = focus().mainWindow;
    if (!window) return;
    if (const auto target = window->exportTarget()) window->exportTo(*target);
  });
}

}  // namespace kivo
