#pragma once

namespace kivo {

class MainWindowState;
class NotePrivacyController;
struct NoteMenuCommands;

// The privacy controller of a main window, made on first use and gone with the window; none
// while the window has no view.
NotePrivacyController* notePrivacyController(MainWindowState& window);

// The Note menu's lock items act through the focused window's privacy controller.
void addNotePrivacyCommands(NoteMenuCommands& commands);

// A locked note in a main window's editor area or in a note window shows the locked-note pane,
// and the note list's lock items act through the window's privacy controller.
void installLockedNotePane();

}  // namespace kivo
