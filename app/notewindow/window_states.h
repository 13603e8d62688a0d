#pragma once

#include <QKeyEvent>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/qt_pool_worker.h"
#include "common/window_bridge.h"
#include "db/note.h"
#include "editor/selection_range.h"
#include "environment/undo_manager.h"
#include "infopanel/info_panel_model.h"
#include "library/property_observers.h"
#include "links/backlinks.h"
#include "links/note_history.h"
#include "mainwindow/main_window_state.h"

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

// The state of one note window: the note it shows with its title, its back and forward
// history, whether it floats, whether its editor has the keyboard, and its reactions to the
// library changing under it. Owned by the window's host; the application model only references
// it weakly. Main thread only.
class NoteWindowState {
 public:
  enum class Property { noteId, title, noteExists, history, isFloating, isEditorFocused };
  static constexpr std::size_t historyCapacity = 100;

  // Loads the note at once (with the caret, then scrolled to the heading when it exists). The
  // editor is optional: an application without editor hosting shows no note text.
  NoteWindowState(AppEnvironment& environment, std::string noteId, std::optional<int> caret,
                  std::optional<int> headingIndex,
                  std::shared_ptr<QtEditorBridgeController> editor = nullptr);
  ~NoteWindowState();
  NoteWindowState(const NoteWindowState&) = delete;
  NoteWindowState& operator=(const NoteWindowState&) = delete;

  AppEnvironment& environment() noexcept { return environment_; }
  const std::string& noteId() const noexcept { return noteId_; }
  // Where the window started: a caret offset (UTF-16) and a heading to scroll to.
  std::optional<int> caret() const noexcept { return caret_; }
  std::optional<int> headingIndex() const noexcept { return headingIndex_; }
  // The note's title, "Untitled" for an empty one, "Note Not Found" without a note.
  const std::string& title() const noexcept { return title_; }
  bool noteExists() const noexcept { return noteExists_; }
  const NoteHistory& history() const noexcept { return history_; }
  bool isEditorFocused() const noexcept { return isEditorFocused_; }
  // Reads again whether the keyboard is in the editor of the attached window.
  void refreshEditorFocus();

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  QWidget* hostWindow() const { return hostWindow_.data(); }
  void setHostWindow(QWidget* window) { hostWindow_ = window; }

  LinkRouter links;
  // The window's info panel; made with the window's editor.
  std::unique_ptr<InfoPanelModel> infoPanel;
  BackgroundWorker& worker() noexcept { return worker_; }
  // The window's editor; none where the application runs without editor hosting.
  const std::shared_ptr<QtEditorBridgeController> editor;
  // The window's undo manager: Edit ▸ Undo and Redo outside the editor, and "Link Mention".
  const std::shared_ptr<UndoManager>& undoManager() const noexcept { return undoManager_; }
  WindowCommandState commandState() const;
  // The editor's selection while it has the keyboard, else the window's note (app/copyas).
  std::optional<CopyTarget> copyTarget() const;

  // Above every other window while set; applied again on every write and at attachment.
  bool isFloating() const noexcept { return isFloating_; }
  void setFloating(bool floating);

  // Told the new note id when the window shows another note.
  std::function<void(const std::string& noteId)> onNoteChange;
  // Another note in this window; the note already shown is left alone, caret and all.
  void navigate(const std::string& noteId, std::optional<int> caret = std::nullopt);
  void showNote(const std::string& noteId) { navigate(noteId); }
  // To the nearest earlier (later) note of the history that still exists; nothing without one.
  void goBack();
  void goForward();
  // After the library changed: a deleted note leaves "Note Not Found"; a note moved, locked or
  // made read-only is loaded into the page again.
  void refreshAfterLibraryChange();
  // Links the mention with one "Link Mention" undo; false (with a beep) when it could not.
  bool linkMention(const Mention& mention, const std::string& targetNoteId);
  std::function<void()> beep;

  // Find text, selection and edit mode for the editor once it shows the note.
  void applyEditorRequest(const NoteEditorRequest& request) { editorRequest_ = request; }
  const std::optional<NoteEditorRequest>& editorRequest() const noexcept { return editorRequest_; }
  std::optional<NoteEditorRequest> takeEditorRequest() { return std::exchange(editorRequest_, {}); }

  // The window that shows the state: floating, editor focus tracking, the Format shortcuts typed
  // into its editor and its closing. Repeats with the same window are ignored.
  void attachWindow(QWidget* window);
  QWidget* window() const { return window_.data(); }
  // Answers whether a key typed into the editor was a Format shortcut, which is then swallowed;
  // empty until the Format menu is wired in.
  static std::function<bool(NoteWindowState&, const QKeyEvent&)>& formatShortcuts();

  // Told once, when the window closes, with the work that finishes closing; the owner runs it
  // when it is ready. Without it the close finishes at once.
  using Finish = std::function<void()>;
  std::function<void(QtEditorBridgeController* editor, Finish finish)> onClose;
  void close();
  bool isClosed() const noexcept { return isClosed_; }

 private:
  struct Access {
    NoteLocation location;
    bool isReadOnly = false;
    bool isLocked = false;
    bool operator==(const Access&) const = default;
  };
  std::optional<Note> readNote();
  void load(std::optional<int> caret);
  void moveInHistory(bool back);
  void applyFloating();
  bool noteExistsInLibrary(const std::string& noteId) const;
  void finishClose();

  AppEnvironment& environment_;
  std::string noteId_;
  std::optional<int> caret_;
  std::optional<int> headingIndex_;
  std::string title_;
  bool noteExists_ = false;
  NoteHistory history_{historyCapacity};
  bool isFloating_ = false;
  bool isEditorFocused_ = false;
  PropertyObservers<Property> observers_;
  std::shared_ptr<UndoManager> undoManager_;
  QPointer<QWidget> hostWindow_;
  QPointer<QWidget> window_;
  std::unique_ptr<QObject> windowWatcher_;
  std::optional<NoteEditorRequest> editorRequest_;
  std::optional<Access> loadedAccess_;
  ObservationToken notifierObservation_;
  bool isClosed_ = false;
  std::shared_ptr<NoteWindowState*> self_ = std::make_shared<NoteWindowState*>(this);
  QtPoolWorker worker_;
};

}  // namespace kivo
