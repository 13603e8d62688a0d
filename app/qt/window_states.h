#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "editor/selection_range.h"
#include "mainwindow/main_window_state.h"
#include "infopanel/info_panel_model.h"
#include "qt/qt_pool_worker.h"
#include "qt/window_bridge.h"

namespace kivo {

class AppEnvironment;
class QtEditorBridgeController;

// What a request to open a note asks of the editor of the window that shows it.
struct NoteEditorRequest {
  bool edit = false;
  std::optional<SelectionRange> selection;  // UTF-16 offsets
  std::optional<std::string> find;

  bool operator==(const NoteEditorRequest&) const = default;
};

// The state of one note window, as routing and its host use it. Owned by the window's host;
// the application model only references it weakly. The editor fills it in later.
class NoteWindowState {
 public:
  NoteWindowState(AppEnvironment& environment, std::string noteId, std::optional<int> caret,
                  std::optional<int> headingIndex)
      : links(environment),
        environment_(environment),
        noteId_(std::move(noteId)),
        caret_(caret),
        headingIndex_(headingIndex) {}
  ~NoteWindowState();
  NoteWindowState(const NoteWindowState&) = delete;
  NoteWindowState& operator=(const NoteWindowState&) = delete;

  AppEnvironment& environment() noexcept { return environment_; }
  const std::string& noteId() const noexcept { return noteId_; }
  // Where the window starts: a caret offset (UTF-16) and a heading to scroll to.
  std::optional<int> caret() const noexcept { return caret_; }
  std::optional<int> headingIndex() const noexcept { return headingIndex_; }

  QWidget* hostWindow() const { return hostWindow_.data(); }
  void setHostWindow(QWidget* window) { hostWindow_ = window; }

  LinkRouter links;
  // The window's info panel; made with the window's editor.
  std::unique_ptr<InfoPanelModel> infoPanel;
  BackgroundWorker& worker() noexcept { return worker_; }
  bool isFloating = false;
  // The window's editor; none where the application runs without editor hosting.
  std::shared_ptr<QtEditorBridgeController> editor;
  WindowCommandState commandState() const { return {false, false, isFloating, false}; }

  // Told the new note id when the window shows another note.
  std::function<void(const std::string& noteId)> onNoteChange;
  void showNote(const std::string& noteId);

  // Find text, selection and edit mode for the editor once it shows the note.
  void applyEditorRequest(const NoteEditorRequest& request) { editorRequest_ = request; }
  const std::optional<NoteEditorRequest>& editorRequest() const noexcept { return editorRequest_; }

  // Told once, when the window closes; calls `done` when the close work finished.
  std::function<void(std::function<void()> done)> onClose;
  void close();
  bool isClosed() const noexcept { return isClosed_; }

 private:
  AppEnvironment& environment_;
  std::string noteId_;
  std::optional<int> caret_;
  std::optional<int> headingIndex_;
  QPointer<QWidget> hostWindow_;
  std::optional<NoteEditorRequest> editorRequest_;
  bool isClosed_ = false;
  QtPoolWorker worker_;
};

}  // namespace kivo
