/*
 * Connects the window's menu and editor area to the note privacy code. The menu commands look up
 * the controller when they run, and do nothing if there is none; the locked pane is supplied
 * through a factory that EditorPane hands out.
 */
#include "privacy/privacy_commands.h"

#include <QMessageBox>
#include <QWidget>

#include "mainwindow/editor_pane.h"
#include "mainwindow/main_window_state.h"
#include "notecommands/note_menu.h"
#include "privacy/locked_note_pane.h"
#include "privacy/note_privacy_presenter.h"

namespace kivo {

NotePrivacyController* notePrivacyController(MainWindowState& window) {
  QWidget* host = window.window();
  if (host == nullptr || window.isClosed()) return nullptr;
  // One presenter serves a window: it is looked up among the host's direct children, made on first
  // use and, as a child of the host, deleted with it.
  auto* presenter = host->findChild<NotePrivacyPresenter*>(QString(), Qt::FindDirectChildrenOnly);
  if (presenter == nullptr) presenter = new NotePrivacyPresenter(window.model(), host);
  return &presenter->controller();
}

// Has to run before an editor pane asks the factory for a locked pane.
void installLockedNotePane() {
  EditorPane::lockedPaneFactory() = [](AppEnvironment& environment, const std::string& noteId) {
    return new LockedNotePane(environment, noteId);
  };
}

void addNotePrivacyCommands(NoteMenuCommands& commands) {
  commands.lockSelection = [](MainWindowState& window) {
    if (NotePrivacyController* controller = notePrivacyController(window))
      controller->lockSelection();
  };
  commands.removeLockFromSelection = [](MainWindowState& window) {
    if (NotePrivacyController* controller = notePrivacyController(window))
      controller->removeLockFromSelection();
  };
  commands.changePassword = [](MainWindowState& window) {
    if (NotePrivacyController* controller = notePrivacyController(window))
      controller->changePassword();
  };
}

}  // namespace kivo
