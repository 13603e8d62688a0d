#include "qt/window_states.h"

#include <functional>

#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/app_environment.h"
#include "foundation/log.h"
#include "readside/library_queries.h"

namespace kivo {

namespace {

bool treeHasKey(const std::vector<TagNode>& nodes, const std::string& key) {
  for (const TagNode& node : nodes) {
    if (node.id == key || treeHasKey(node.children, key)) return true;
  }
  return false;
}

}  // namespace

QWidget* MainWindowState::window() const {
  if (hostWindow_) return hostWindow_.data();
  QWidget* anchor = bridge_.anchor();
  return anchor != nullptr && anchor->parentWidget() != nullptr ? anchor->window() : nullptr;
}

void MainWindowState::close() {
  if (isClosed_) return;
  isClosed_ = true;
  if (editor) editor->closeNote();
  if (onClose) onClose(*this);
}

bool MainWindowState::selectTag(const std::string& tagPath) {
  const std::string key = LibraryQueries::tagKey(tagPath);
  bool exists = false;
  try {
    exists = environment_.database().read([&key](Connection& connection) {
      return treeHasKey(LibraryQueries::tagTree(std::nullopt, connection), key);
    });
  } catch (const std::exception& error) {
    Log::of("app").error(std::string("could not read the tags: ") + error.what());
  }
  if (!exists) return false;
  selectedTag_ = tagPath;
  return true;
}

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
