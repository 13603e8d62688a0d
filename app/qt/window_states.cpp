/*
 * Switches a note window to another note and closes it, telling the environment each time which
 * notes the window has open.
 */
#include "qt/window_states.h"

#include <functional>

#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "infopanel/info_panel_model.h"

namespace kivo {

void NoteWindowState::showNote(const std::string& noteId) {
  if (noteId == noteId_) return;
  noteId_ = noteId;
  if (editor) {
    environment_.setOpenNotes({noteId_}, this);
    try {
      // A failure is logged and goes no further: noteId_ has already moved on and onNoteChange is
      // still told.
      editor->showNote(noteId_);
    } catch (const std::exception& error) {
      Log::of("editor").error("could not show note " + noteId_ + ": " + error.what());
    }
  }
  if (onNoteChange) onNoteChange(noteId_);
}

NoteWindowState::~NoteWindowState() = default;

void NoteWindowState::close() {
  if (isClosed_) return;
  // Set first, so closing the panel or editor cannot run these steps again.
  isClosed_ = true;
  if (infoPanel) {
    if (QWidget* panel = infoPanel->panel()) panel->close();
    infoPanel->setPresented(false);
  }
  if (editor) {
    editor->closeNote();
    environment_.setOpenNotes({}, this);
  }
  if (onClose) onClose([] {});
}

}  // namespace kivo
