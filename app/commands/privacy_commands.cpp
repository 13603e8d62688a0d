/*
 * Routes the lock commands of the Note menu and the note list to one privacy controller per main
 * window, and supplies the pane shown for locked notes. The handlers look the controller up
 * through notePrivacyController on each use instead of keeping it, since it goes with its window.
 */
#include "commands/privacy_commands.h"

#include <QMessageBox>
#include <QWidget>

#include "appmodel/main_window_host.h"
#include "mainwindow/editor_pane.h"
#include "mainwindow/main_window.h"
#include "mainwindow/main_window_state.h"
#include "menus/note_menu.h"
#include "notelist/note_list_view.h"
#include "notewindow/note_window.h"
#include "privacyui/locked_note_pane.h"
#include "privacyui/note_privacy_presenter.h"

namespace kivo {

// The presenter is a child of the host widget, which is how a second call finds it and how it gets
// deleted. The returned pointer must not be kept past the window's life.
NotePrivacyController* notePrivacyController(MainWindowState& window) {
  QWidget* host = window.window();
  if (host == nullptr || window.isClosed()) return nullptr;
  auto* presenter = host->findChild<NotePrivacyPresenter*>(QString(), Qt::FindDirectChildrenOnly);
  if (presenter == nullptr) presenter = new NotePrivacyPresenter(window.model(), host);
  return &presenter->controller();
}

void installLockedNotePane() {
  // The pane is made without a parent, so the caller of the factory has to take it over.
  const auto pane = [](AppEnvironment& environment, const std::string& noteId) -> QWidget* {
    return new LockedNotePane(environment, noteId);
  };
  EditorPane::lockedPaneFactory() = pane;
  NoteWindow::lockedNotePane() = pane;
  // The note list's lock items act through its window's controller too.
  NoteListView::privacyCommands() = [](QWidget* window, NoteListView::PrivacyCommand command) {
    // The cast gives null for a window of another kind, and the command is then ignored.
    auto* host = qobject_cast<MainWindowHost*>(window);
    if (host == nullptr || host->state() == nullptr) return;
    NotePrivacyController* controller = notePrivacyController(*host->state());
    if (controller == nullptr) return;
    switch (command) {
      case NoteListView::PrivacyCommand::lockNote:
        return controller->lockSelection();
      case NoteListView::PrivacyCommand::removeLock:
        return controller->removeLockFromSelection();
      case NoteListView::PrivacyCommand::changePassword:
        return controller->changePassword();
    }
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
