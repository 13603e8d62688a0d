#include "qt/window_states.h"

namespace kivo {

QWidget* MainWindowState::window() const {
  if (hostWindow_) return hostWindow_.data();
  QWidget* anchor = bridge_.anchor();
  return anchor != nullptr && anchor->parentWidget() != nullptr ? anchor->window() : nullptr;
}

void MainWindowState::close() {
  if (isClosed_) return;
  isClosed_ = true;
  if (onClose) onClose(*this);
}

bool MainWindowState::selectTag(const std::string& tagPath) {
  selectedTag_ = tagPath;
  return true;
}

void NoteWindowState::showNote(const std::string& noteId) {
  if (noteId == noteId_) return;
  noteId_ = noteId;
  if (onNoteChange) onNoteChange(noteId_);
}

void NoteWindowState::close() {
  if (isClosed_) return;
  isClosed_ = true;
  if (onClose) onClose([] {});
}

}  // namespace kivo
