// The application model's ways of showing a note on request, of telling which editor the user
// looks at, and of capture windows.
#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <openssl/sha.h>

#include <cstdio>

#include "appmodel/app_model.h"
#include "appmodel/window_activation.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

// Gives 64 lowercase hex digits, two per byte with a leading zero, so a byte of 10 becomes "0a".
// The form has to match the hash the editor page reports, since captureIsUntouched compares the
// two as strings. The buffer's third char holds the terminating null.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

}  // namespace

// Picks one of three routes: a note window when the request wants a new or floating one, otherwise
// the front main window, otherwise a queue that waits for a main window. False means the app is
// locked, the note window did not open or the queue is full.
bool AppModel::routeOpenNote(const OpenNoteRequest& request) {
  if (isLocked()) return false;
  if (request.newWindow || request.floating) {
    if (NoteWindowState* shown = noteWindowShowing(request.noteId)) {
      applyToNoteWindow(request, *shown);
      if (request.showWindow) bringToFront(shown->window() ? shown->window() : shown->hostWindow());
    } else {
      // Stored before the window is opened and erased if opening fails, so a refused request can't
      // linger for a later window. A newer request for the same note replaces the waiting one.
      pendingNoteOpens_[request.noteId] = request;
      if (!openNoteWindow(request.noteId, request.headingIndex, std::nullopt)) {
        pendingNoteOpens_.erase(request.noteId);
        return false;
      }
    }
  } else if (MainWindowState* front = frontMainWindow()) {
    // Returns early because showNoteInMainWindow does its own raising and activating; the call at
    // the end serves the other two routes.
    showNoteInMainWindow(request, *front);
    return true;
  } else {
    if (pendingMainActions_.size() >= maxQueuedRequests) return false;
    const bool wasEmpty = pendingMainActions_.empty();
    const std::weak_ptr<AppModel*> weak = self_;
    // The action may run long after this call, so it holds a weak reference and does nothing once
    // the model is gone.
    pendingMainActions_.push_back([weak, request](MainWindowState& state) {
      if (auto self = weak.lock()) (*self)->showNoteInMainWindow(request, state);
    });
    // Just the request that finds the queue empty asks for a window. If three arrive while none is
    // open, the first asks and the other two wait for the same one.
    if (wasEmpty && openWindowRequest_) requestWindow(WindowRequest::main());
  }
  if (request.showWindow && activate) activate();
  return true;
}

NoteWindowState* AppModel::noteWindowShowing(const std::string& noteId) const {
  for (const WeakNoteWindow& ref : noteWindowRefs_) {
    auto state = ref.state.lock();
    // A closed state can still be alive through another owner, so a successful lock alone doesn't
    // prove that the window can show the note.
    if (state && !state->isClosed() && state->noteExists() && state->noteId() == noteId)
      return state.get();
  }
  return nullptr;
}

bool AppModel::showNoteInMainWindow(const OpenNoteRequest& request, MainWindowState& state) {
  // A note the list already shows needs no new read of the whole list; one made a moment ago
  // may not be listed yet.
  if (!state.model().isListed(request.noteId)) state.model().refresh();
  state.model().revealNote(request.noteId);
  // Whether revealing worked is read from the focused note: if the focus is elsewhere, the request
  // stops here, before any window is raised or any editor touched.
  const bool shown = state.model().focusedNoteID() == request.noteId;
  if (!shown) {
    appLog().error("open: a note could not be shown");
    return false;
  }
  // The editor follows the focused note; the request needs it showing the note now.
  if (state.loadedNoteID() != request.noteId) state.loadFocusedNote();
  if (request.showWindow) {
    bringToFront(state.window());
    if (activate) activate();
  }
  if (request.headingIndex && state.editor && state.editor->session())
    state.editor->scrollToHeading(*request.headingIndex);
  applyOpenRequest(request, state.editor.get());
  return true;
}

void AppModel::applyToNoteWindow(const OpenNoteRequest& request, NoteWindowState& state) {
  // A request never takes floating away.
  if (request.floating) state.setFloating(true);
  if (request.headingIndex && state.editor && state.editor->session())
    state.editor->scrollToHeading(*request.headingIndex);
  applyOpenRequest(request, state.editor.get());
}

void AppModel::applyOpenRequest(const OpenNoteRequest& request, QtEditorBridgeController* editor) {
  if (editor == nullptr) return;
  const auto session = editor->session();
  if (request.find && session) {
    editor->highlightSearch(session->noteId(), *request.find, {*request.find});
  }
  // A selection wins over a plain edit request, and both end with the editor focused. Without a
  // session the range is skipped but the focus still moves.
  if (request.selection) {
    if (session) editor->selectRange(request.selection->anchor, request.selection->head);
    editor->focusEditor();
  } else if (request.edit) {
    editor->focusEditor();
  }
}

QtEditorBridgeController* AppModel::editorOfWindow(const QWidget* window) const {
  if (window == nullptr) return nullptr;
  for (MainWindowState* state : liveMainWindows())
    if (state->window() == window) return state->editor.get();
  for (NoteWindowState* state : liveNoteWindows()) {
    if (state->window() == window || state->hostWindow() == window) return state->editor.get();
  }
  return nullptr;
}

std::shared_ptr<QtEditorBridgeController> AppModel::frontEditorController() const {
  // Turns a raw editor pointer back into shared ownership by finding the live window that holds
  // it; the result is empty if none does.
  const auto shared = [this](QtEditorBridgeController* editor) {
    std::shared_ptr<QtEditorBridgeController> found;
    if (editor == nullptr) return found;
    for (MainWindowState* state : liveMainWindows())
      if (state->editor.get() == editor) found = state->editor;
    for (NoteWindowState* state : liveNoteWindows())
      if (state->editor.get() == editor) found = state->editor;
    return found;
  };
  const auto topLevel = [](QWindow* window) -> QWidget* {
    if (window == nullptr) return nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->windowHandle() == window) return widget;
    return nullptr;
  };
  // The focused window decides first. When the focus is outside the app, or in a window that has
  // no editor here, the choice falls to the candidates below.
  if (QtEditorBridgeController* focused =
          editorOfWindow(topLevel(QGuiApplication::focusWindow()))) {
    return shared(focused);
  }
  // No stacking order here: among the windows on screen, the one activated last.
  struct Candidate {
    std::shared_ptr<QtEditorBridgeController> editor;
    std::int64_t stamp;
    int serial;
    bool visible;
  };
  std::vector<Candidate> candidates;
  const auto stampOf = [this](QWidget* window) {
    return window != nullptr ? activationStamp(window->windowHandle()) : std::int64_t{0};
  };
  for (const auto& [state, serial] : liveMainWindowRefs()) {
    QWidget* window = state->window();
    // A minimized window counts as on screen, so it competes on its activation stamp like the
    // others.
    candidates.push_back({state->editor, stampOf(window), serial,
                          window != nullptr && (window->isVisible() || window->isMinimized())});
  }
  for (const WeakNoteWindow& ref : noteWindowRefs_) {
    auto state = ref.state.lock();
    if (!state || state->isClosed()) continue;
    QWidget* window = state->window() ? state->window() : state->hostWindow();
    candidates.push_back({state->editor, stampOf(window), ref.serial,
                          window != nullptr && (window->isVisible() || window->isMinimized())});
  }
  const auto best = [&candidates](bool visibleOnly) -> const Candidate* {
    const Candidate* chosen = nullptr;
    for (const Candidate& candidate : candidates) {
      if (visibleOnly && (!candidate.visible || !candidate.editor)) continue;
      // The highest stamp wins and a tie goes to the higher serial: with stamps 5, 7, 7 and
      // serials 1, 2, 3 the third is chosen. Windows without a stamp of their own are ordered this
      // way too.
      if (chosen == nullptr || candidate.stamp > chosen->stamp ||
          (candidate.stamp == chosen->stamp && candidate.serial > chosen->serial))
        chosen = &candidate;
    }
    return chosen;
  };
  // The second pass takes any live window, even a hidden one or one without an editor, so the
  // answer can still be null.
  if (const Candidate* visible = best(true)) return visible->editor;
  const Candidate* any = best(false);
  return any != nullptr ? any->editor : nullptr;
}

std::optional<FrontEditor> AppModel::findFrontEditor() const {
  const auto editor = frontEditorController();
  if (!editor) return std::nullopt;
  return FrontEditor{editor->session(), editor->status().selection()};
}

// Creates an empty note and opens it in its own window with the caret at 0. The note exists before
// its window does, so a window that fails to open has both the capture mark and the note undone; a
// failed creation leaves nothing to undo.
std::optional<std::string> AppModel::captureThought() {
  if (isLocked()) return std::nullopt;
  std::string id;
  try {
    id = environment_->store()
             .createNote("", environment_->clock().now(), CaptureSource::command)
             .id;
  } catch (const std::exception& error) {
    appLog().error(std::string("could not capture a thought: ") + error.what());
    if (beep) beep();
    return std::nullopt;
  }
  environment_->beginCapture(id);
  if (!openNoteWindow(id, std::nullopt, 0)) {
    environment_->forgetCapture(id);
    environment_->cancelCapturedNote(id);
    if (beep) beep();
    return std::nullopt;
  }
  return id;
}

// Runs `finish` at once for a window that is not ending a capture. Otherwise the close waits until
// the editor has answered whether the note was touched, and an untouched note is then discarded.
void AppModel::captureWindowWillClose(const std::string& noteId, QtEditorBridgeController* editor,
                                      std::function<void()> finish) {
  if (!environment_->endCaptureWindow(noteId)) {
    finish();
    return;
  }
  const int key = ++captureCloseSerial_;
  // Must be stored before captureIsUntouched is called, because that can answer immediately,
  // within the call, and the callback looks the entry up by its key.
  captureCloses_[key] = finish;
  const std::weak_ptr<AppModel*> weak = self_;
  captureIsUntouched(noteId, editor, [weak, key, noteId](bool untouched) {
    auto self = weak.lock();
    if (!self) return;
    AppModel& model = **self;
    auto found = model.captureCloses_.find(key);
    // A missing entry means this close was already dealt with elsewhere, so finishing again would
    // run it twice.
    if (found == model.captureCloses_.end()) return;
    const std::function<void()> finishClose = std::move(found->second);
    finishClose();
    // Erased by key rather than through `found`, since finishClose is outside code that may have
    // changed the map meanwhile.
    model.captureCloses_.erase(key);
    if (model.onCaptureWindowClosed) model.onCaptureWindowClosed(noteId);
    AppEnvironment& environment = *model.environment_;
    // Checked after the close has finished, because the lock, quitting or unsaved text may have
    // changed since the question was asked. Any of them keeps the note.
    if (untouched && !model.isLocked() && !model.isQuitting &&
        !environment.noteIdsWithUnsavedText().contains(noteId)) {
      environment.cancelCapturedNote(noteId);
    }
  });
}

// Answers true just when the page's text is proven equal to the session's and no edit was made;
// each doubt answers false, which keeps the note. `done` may run before this returns or later,
// once the editor has replied.
void AppModel::captureIsUntouched(const std::string& noteId, QtEditorBridgeController* editor,
                                  std::function<void(bool)> done) {
  // Evaluated before the freeze and again in the reply, as the app can lock or another editor can
  // show the note in between. It uses `this`, so the reply tests `weak` first.
  const auto stillPossible = [this, noteId, editor] {
    return !isLocked() && !isQuitting &&
           !environment_->noteShownInAnotherEditor(noteId, editor);
  };
  if (!stillPossible() || editor == nullptr) return done(false);
  // The reply keeps this session alive, so comparing pointers there reliably shows whether the
  // editor has moved on to another one.
  const std::shared_ptr<NoteSession> session = editor->session();
  if (!session || session->noteId() != noteId) return done(false);
  const std::weak_ptr<AppModel*> weak = self_;
  editor->freezeForClose(
      noteId, [weak, editor, session, stillPossible,
               done = std::move(done)](std::optional<FrozenForClose> answer) {
        if (!weak.lock() || !answer || !answer->ok || editor->session() != session)
          return done(false);
        if (!stillPossible()) return done(false);
        // Equal text is not enough: typing a letter and deleting it restores the text but still
        // counts as an edit.
        if (answer->editedSinceLoad || !answer->sha256) return done(false);
        // Catches text the page holds but the session lacks: "a" in the page against an empty
        // session gives different hashes, so the note stays.
        done(*answer->sha256 == sha256Hex(session->text()));
      });
}

}  // namespace kivo
