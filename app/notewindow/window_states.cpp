#include "notewindow/window_states.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QWindow>
#include <functional>

#include "common/keyboard_focus.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/app_environment.h"
#include "environment/link_updater.h"
#include "environment/title_change_monitor.h"
#include "foundation/log.h"
#include "infopanel/info_panel_model.h"
#include "library/library_model.h"
#include "library/link_rewrite_undo.h"
#include "store/link_rewrite.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

bool isInside(const QWidget* widget, const QWidget* ancestor) {
  for (; widget != nullptr; widget = widget->parentWidget())
    if (widget == ancestor) return true;
  return false;
}

}  // namespace

// Watches the attached window: the keyboard focus inside it, the keys typed into its editor
// and its closing.
class NoteWindowWatcher final : public QObject {
 public:
  NoteWindowWatcher(std::weak_ptr<NoteWindowState*> state, QWidget* window)
      : state_(std::move(state)), window_(window) {
    qApp->installEventFilter(this);
    focusConnection_ = QObject::connect(qApp, &QApplication::focusChanged, this, [this] {
      if (auto state = state_.lock()) (*state)->refreshEditorFocus();
    });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (window_.isNull()) return false;
    if (watched == window_.data() && event->type() == QEvent::Close) {
      // Closing ends this watcher: the state closes once the event is done with it.
      QMetaObject::invokeMethod(
          qApp,
          [state = state_, window = window_] {
            // A refused close leaves the window open, and the state with it.
            if (window && window->isVisible()) return;
            if (auto alive = state.lock()) (*alive)->close();
          },
          Qt::QueuedConnection);
      return false;
    }
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    auto state = state_.lock();
    if (!state || widget->window() != window_.data()) return false;
    NoteWindowState& self = **state;
    if (!self.editor || self.editor->webView() == nullptr) return false;
    if (!isInside(QApplication::focusWidget(), self.editor->webView())) return false;
    auto& handler = NoteWindowState::formatShortcuts();
    return handler && handler(self, static_cast<const QKeyEvent&>(*event));
  }

 private:
  std::weak_ptr<NoteWindowState*> state_;
  QPointer<QWidget> window_;
  QMetaObject::Connection focusConnection_;
};

std::function<bool(NoteWindowState&, const QKeyEvent&)>& NoteWindowState::formatShortcuts() {
  static std::function<bool(NoteWindowState&, const QKeyEvent&)> handler;
  return handler;
}

NoteWindowState::NoteWindowState(AppEnvironment& environment, std::string noteId,
                                 std::optional<int> caret, std::optional<int> headingIndex,
                                 std::shared_ptr<QtEditorBridgeController> editor)
    : links(environment),
      editor(std::move(editor)),
      environment_(environment),
      noteId_(std::move(noteId)),
      caret_(caret),
      headingIndex_(headingIndex) {
  // What one event registers is undone together, as in a main window.
  undoManager_ = std::make_shared<UndoManager>([](std::function<void()> close) {
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, std::move(close), Qt::QueuedConnection);
  });
  beep = [] { QApplication::beep(); };
  history_.visit(noteId_);
  const std::weak_ptr<NoteWindowState*> weak = self_;
  // The notification may come from any thread; the work is done on the main thread.
  notifierObservation_ = environment_.notifier().observe([weak] {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app,
          [weak] {
            if (auto self = weak.lock()) (*self)->refreshAfterLibraryChange();
          },
          Qt::QueuedConnection);
    }
  });
  load(caret_);
  if (headingIndex_ && noteExists_ && this->editor) this->editor->scrollToHeading(*headingIndex_);
}

NoteWindowState::~NoteWindowState() { close(); }

WindowCommandState NoteWindowState::commandState() const {
  return {history_.canGoBack(), history_.canGoForward(), isFloating_, false};
}

std::optional<Note> NoteWindowState::readNote() {
  std::optional<Note> note;
  try {
    note = environment_.store().note(noteId_);
  } catch (const std::exception&) {
    note.reset();
  }
  if (note && note->deletedAt) note.reset();
  observers_.assign(noteExists_, note.has_value(), Property::noteExists);
  std::string title = !note ? "Note Not Found" : note->title.empty() ? "Untitled" : note->title;
  observers_.assign(title_, std::move(title), Property::title);
  return note;
}

bool NoteWindowState::noteExistsInLibrary(const std::string& noteId) const {
  try {
    const auto note = environment_.store().note(noteId);
    return note.has_value() && !note->deletedAt;
  } catch (const std::exception&) {
    return false;
  }
}

void NoteWindowState::load(std::optional<int> caret) {
  const std::optional<Note> note = readNote();
  if (!note) {
    loadedAccess_.reset();
    if (editor) editor->closeNote();
    environment_.setOpenNotes({}, this);
    return;
  }
  loadedAccess_ = Access{note->location, note->isReadOnly, note->isLocked};
  if (editor) {
    try {
      editor->showNote(noteId_, caret);
    } catch (const std::exception& error) {
      appLog().error("could not open note " + noteId_ + " in its window: " + error.what());
    }
  }
  environment_.setOpenNotes({noteId_}, this);
  if (editor) editor->focusEditor();
}

void NoteWindowState::navigate(const std::string& noteId, std::optional<int> caret) {
  if (noteId == noteId_ || isClosed_) return;
  NoteHistory history = history_;
  history.visit(noteId);
  observers_.assign(history_, std::move(history), Property::history);
  observers_.assign(noteId_, noteId, Property::noteId);
  load(caret);
  if (onNoteChange) onNoteChange(noteId_);
}

void NoteWindowState::goBack() { moveInHistory(true); }

void NoteWindowState::goForward() { moveInHistory(false); }

void NoteWindowState::moveInHistory(bool back) {
  if (isClosed_) return;
  NoteHistory history = history_;
  const auto accept = [this](const std::string& id) { return noteExistsInLibrary(id); };
  const std::optional<std::string> target = back ? history.back(accept) : history.forward(accept);
  if (!target) return;
  observers_.assign(history_, std::move(history), Property::history);
  observers_.assign(noteId_, *target, Property::noteId);
  load(std::nullopt);
  if (onNoteChange) onNoteChange(noteId_);
}

void NoteWindowState::refreshAfterLibraryChange() {
  if (isClosed_) return;
  const bool wasLoaded = loadedAccess_.has_value();
  const std::optional<Note> note = readNote();
  if (!note) {
    if (!wasLoaded) return;
    loadedAccess_.reset();
    environment_.closeSessionsOfDeletedNotes();
    if (editor) editor->closeNote();
    environment_.setOpenNotes({}, this);
    return;
  }
  if (!wasLoaded) return;
  const Access access{note->location, note->isReadOnly, note->isLocked};
  if (access == *loadedAccess_) return;
  loadedAccess_ = access;
  if (!editor) return;
  if (!editor->session()) {
    try {
      editor->showNote(noteId_);
    } catch (const std::exception&) {
      // The window keeps what it shows; the next change tries again.
    }
  } else {
    editor->loadNoteIntoPage();
  }
}

bool NoteWindowState::linkMention(const Mention& mention, const std::string& targetNoteId) {
  LinkRewriteResult result;
  try {
    result = performMentionLink(mention, targetNoteId, environment_);
  } catch (const std::exception& error) {
    appLog().error("linking a mention in note " + mention.noteId + " failed: " + error.what());
    if (beep) beep();
    return false;
  }
  UndoManager* undo = undoManager_.get();
  if (undo == nullptr) return true;
  const bool began = undo->groupingLevel() == 0;
  if (began) undo->beginUndoGrouping();
  // Each link has its own target, so that nothing else removes its undo.
  registerLinkRewriteUndo(undoManager_, std::make_shared<LinkRewriteUndoTarget>(), environment_,
                          nullptr, std::move(result), nullptr, "Link Mention");
  if (began) undo->endUndoGrouping();
  return true;
}

void NoteWindowState::setFloating(bool floating) {
  observers_.assign(isFloating_, floating, Property::isFloating);
  applyFloating();
}

// Most Wayland compositors ignore the hint; X11 window managers honour it.
void NoteWindowState::applyFloating() {
  QWidget* window = window_.data();
  if (window == nullptr) return;
  const bool wasVisible = window->isVisible();
  window->setWindowFlag(Qt::WindowStaysOnTopHint, isFloating_);
  // Changing a flag hides the window; it comes back where it was.
  if (wasVisible) window->show();
}

void NoteWindowState::attachWindow(QWidget* window) {
  if (window == nullptr || window == window_.data()) return;
  window_ = window;
  applyFloating();
  windowWatcher_ = std::make_unique<NoteWindowWatcher>(self_, window);
  refreshEditorFocus();
}

void NoteWindowState::refreshEditorFocus() {
  QWidget* view = editor ? static_cast<QWidget*>(editor->webView()) : nullptr;
  QWidget* focus = commandFocusWidget();
  const bool focused = view != nullptr && window_ != nullptr && focus != nullptr &&
                       focus->window() == window_.data() && isInside(focus, view);
  observers_.assign(isEditorFocused_, focused, Property::isEditorFocused);
}

void NoteWindowState::close() {
  if (isClosed_) return;
  isClosed_ = true;
  if (infoPanel) {
    if (QWidget* panel = infoPanel->panel()) panel->close();
    infoPanel->setPresented(false);
  }
  notifierObservation_ = ObservationToken();
  windowWatcher_.reset();
  if (onClose) {
    auto owner = std::exchange(onClose, nullptr);
    const std::weak_ptr<NoteWindowState*> weak = self_;
    // The editor and environment outlive a state released before its owner finished.
    owner(editor.get(), [weak, editor = editor, environment = &environment_, self = this] {
      if (auto alive = weak.lock()) {
        (*alive)->finishClose();
        return;
      }
      if (editor) editor->closeNote();
      environment->setOpenNotes({}, self);
    });
    return;
  }
  finishClose();
}

void NoteWindowState::finishClose() {
  if (editor) editor->closeNote();
  if (environment_.linkUpdater() && environment_.linkUpdater()->monitor)
    environment_.linkUpdater()->monitor->flushPending();
  environment_.setOpenNotes({}, this);
}

}  // namespace kivo
