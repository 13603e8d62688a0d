/*
 * Builds the application-wide model, takes it down in order, starts voice notes, prepares the
 * windows for the lock and records which window was active last. The constructor fills the
 * replaceable hooks with their defaults and registers handlers on the voice model, the link
 * updater and the lock. Those handlers reach the model through a weak reference, which the
 * destructor expires before it frees the parts.
 */
#include "appmodel/app_model.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <algorithm>

#include "appmodel/lock_time_dismissal.h"
#include "appmodel/quick_open_commands.h"
#include "appmodel/window_activation.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/text_offsets.h"
#include "library/library_model.h"
#include "mainwindow/main_window_state.h"
#include "voiceui/voice_panel_controller.h"

namespace kivo {

AppModel::AppModel(std::unique_ptr<AppEnvironment> environment, UserDefaults& defaults,
                   bool pullsFromBearAtLaunch, const VoiceFactory& voiceFactory)
    : environment_(std::move(environment)),
      defaults_(defaults),
      pullsFromBearAtLaunch_(pullsFromBearAtLaunch) {
  // The constructor's parameter has been moved from by now, so the body must use the member.
  settings_ = std::make_unique<SettingsModel>(environment_->database(), environment_->main());
  clipboardText = []() -> std::optional<std::string> {
    const QString text = QGuiApplication::clipboard()->text();
    // A null string means the clipboard has no text; an empty string that is not null is passed on
    // as empty text.
    if (text.isNull()) return std::nullopt;
    return text.toStdString();
  };
  beep = [] { QApplication::beep(); };
  // Asking for the focus window instead would undo a request still on its way: the window
  // system would activate the old window again.
  activate = [] {
    QWindow* asked = windowAskedToActivate();
    if (asked != nullptr && asked->isVisible() && asked != QGuiApplication::focusWindow())
      asked->requestActivate();
  };
  lockableWindows = [] { return QApplication::topLevelWidgets(); };
  quickOpenCommands_ = std::make_unique<QuickOpenCommands>(*this);
  openNote = [this](const OpenNoteRequest& request) { return routeOpenNote(request); };
  frontEditor = [this] { return findFrontEditor(); };

  voice_ = voiceFactory ? voiceFactory(*environment_)
                       : std::make_unique<VoiceCaptureModel>(*environment_);
  const std::weak_ptr<AppModel*> weak = self_;
  voice_->openNote = [weak](const std::string& noteId) {
    auto self = weak.lock();
    if (!self) return false;
    OpenNoteRequest request;
    request.noteId = noteId;
    return (*self)->openNote(request);
  };
  isMakingVoiceNote_ = voice_->isBusy();
  voiceBusyObservation_ = voice_->observeIsBusy([this] { isMakingVoiceNote_ = voice_->isBusy(); });
  voicePanel_ = std::make_unique<VoicePanelController>(*voice_);
  // The raw voice pointer is used only after the weak check, and the destructor drops self_ before
  // the voice model, so the check fails before the pointer could dangle.
  environment_->setVoiceCaptureBusy(
      [voice = voice_.get(), weak] { return weak.lock() != nullptr && voice->isBusy(); });
  // A link rewrite of a note that no window shows goes to the front main window.
  if (LinkUpdater* updater = environment_->linkUpdater()) {
    updater->preferredPresenter = [weak]() -> std::shared_ptr<LinkUpdatePresenter> {
      auto self = weak.lock();
      if (!self) return nullptr;
      MainWindowState* front = (*self)->frontMainWindow();
      return front != nullptr ? front->model().linkPresenter() : nullptr;
    };
  }
  environment_->appLock().onWillLock([weak] {
    if (auto self = weak.lock()) (*self)->prepareForLock();
  });
  environment_->appLock().onDidUnlock([weak] {
    if (auto self = weak.lock()) (*self)->restoreWindowTitles();
  });
  activationObserver_ = connect(qApp, &QGuiApplication::focusWindowChanged, this,
                                [this](QWindow* window) { recordWindowActivation(window); });
}

AppModel::~AppModel() {
  // This handler captures the model directly, not weakly, so it is cut off first.
  disconnect(activationObserver_);
  self_.reset();
  // The voice note holds sessions of the environment.
  voicePanel_.reset();
  voiceBusyObservation_.cancel();
  voice_.reset();
  quickOpenCommands_.reset();
  settings_.reset();
  environment_.reset();
}

void AppModel::makeVoiceNote() {
  if (isLocked() || voice_->isBusy()) return;
  // The weak reference covers a task that runs after the model is gone.
  environment_->main().post([weak = weakSelf()] {
    if (auto self = weak.lock()) (*self)->voice().begin(VoiceCapture::Target::newNote());
  });
}

void AppModel::insertVoiceNote(MainWindowState* main, NoteWindowState* noteWindow) {
  if (isLocked() || voice_->isBusy()) return;
  std::shared_ptr<QtEditorBridgeController> editor;
  if (main != nullptr) {
    editor = main->editor;
  } else if (noteWindow != nullptr) {
    editor = noteWindow->editor;
  }
  if (!editor) return;
  const std::shared_ptr<NoteSession> session = editor->session();
  if (!session) return;
  const std::optional<SelectionRange>& selection = editor->status().selection();
  // Without a selection the note goes to the end of the text, whose size in bytes must be
  // converted: for "é" that is 2 bytes but offset 1.
  const std::int64_t offset =
      selection ? selection->head
                : TextOffsets::utf16Offset(static_cast<std::int64_t>(session->text().size()),
                                           session->text());
  // The note id and offset are copied into the task, so the target stays the one chosen now even
  // if the user moves the caret or switches notes.
  environment_->main().post([weak = weakSelf(), noteId = session->noteId(), offset] {
    if (auto self = weak.lock())
      (*self)->voice().begin(VoiceCapture::Target::insert(noteId, offset));
  });
}

// Waiting window work is dropped first so that it cannot be carried out after unlocking. The
// window list is fetched once, after quick open has closed, and serves both ending the dialogs and
// hiding the titles.
void AppModel::prepareForLock() {
  pendingMainActions_.clear();
  pendingNoteOpens_.clear();
  dropPendingNoteRequests();
  quickOpenCommands_->closeForLock();
  // A running copy-as task closes here once it exists.
  const QList<QWidget*> windows = lockableWindows();
  endModalSessions(windows, /*abortModal=*/true);
  windowScrubber_.scrub(windows);
}

void AppModel::restoreWindowTitles() { windowScrubber_.restore(); }

void AppModel::recordWindowActivation(QObject* object) {
  auto* window = qobject_cast<QWindow*>(object);
  // Qt reports a null window when none has the focus; the stamps then stay, so the last active
  // window is still known.
  if (window == nullptr) return;
  forgetActivationRequest();
  ++activationCounter_;
  // Removes the window's earlier stamp and those of destroyed windows, which keeps one entry per
  // window. If A has stamp 1 and B has 2, activating A again gives it 3, ahead of B.
  std::erase_if(windowActivation_, [window](const auto& entry) {
    return entry.first.isNull() || entry.first == window;
  });
  windowActivation_.emplace_back(window, activationCounter_);
}

std::int64_t AppModel::activationStamp(const QWindow* window) const {
  for (const auto& [stamped, stamp] : windowActivation_) {
    // The pointer of a destroyed window reads as null, so without the first test a null argument
    // would match it.
    if (!stamped.isNull() && stamped.data() == window) return stamp;
  }
  return 0;
}

std::size_t AppModel::stampedWindowCount() const {
  // Entries of destroyed windows linger until the next activation and are therefore left out of
  // the count.
  return static_cast<std::size_t>(
      std::count_if(windowActivation_.begin(), windowActivation_.end(),
                    [](const auto& entry) { return !entry.first.isNull(); }));
}

}  // namespace kivo
