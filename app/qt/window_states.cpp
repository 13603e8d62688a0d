#include "qt/window_states.h"

#include <functional>

#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/app_environment.h"
#include "foundation/log.h"

namespace kivo {

void NoteWindowState::showNote(const std::string& noteId) {
  if (noteId == noteId_) return;
  noteId_ = noteId;
  if (editor) {
    environment_.setOpenNotes({noteId_}, this);
    try {
      editor->showNote(noteId_);
    } catch (const std::exception& error) {
      Log::of("editor").error("could not show note " + noteId_ + ": " + error.what());
    }
  }
  if (onNoteChange) onNoteChange(noteId_);
}

void NoteWindowState::close() {
  if (isClosed_) return;
  isClosed_ = true;
  if (editor) {
    editor->closeNote();
    environment_.setOpenNotes({}, this);
  }
  if (onClose) onClose([] {});
}

}  // namespace kivo
