/*
 * Ties a note window's life to the app lock and to the state the model makes for it. Showing the
 * widget or opening the lock leads to attachState, which looks the note up and either fills the
 * gate with a view, waits for the next chance or dismisses the window. The state_ and dismissed_
 * members keep an attached or refused window from asking again.
 */
#include "appmodel/note_window_host.h"

#include <QCloseEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "appmodel/app_model.h"
#include "common/app_display_name.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "foundation/log.h"
#include "notewindow/note_window.h"

namespace kivo {

NoteWindowHost::NoteWindowHost(AppModel* app, std::optional<std::string> noteId, Opener opener,
                               QWidget* parent)
    : QWidget(parent),
      app_(app),
      noteId_(std::move(noteId)),
      opener_(std::move(opener)),
      gate_(AppLockGate::fillWindow(this, app != nullptr ? &app->environment().appLock() : nullptr,
                                    {defaultWidth, defaultHeight}, {minimumWidth, minimumHeight})) {
  setWindowTitle(QString::fromStdString(appWindowTitle({})));
  gate_->onLockedChange = [this](bool locked) {
    if (!locked && appeared_ && app_ != nullptr && !state_ && !dismissed_) attachState();
  };
}

NoteWindowHost::~NoteWindowHost() {
  // The state closes while the view still exists; state_ itself is released only after this body,
  // so the view never outlives what it observes.
  if (state_) state_->close();
  // The view observes the state: it goes before the state does.
  delete view_.data();
}

void NoteWindowHost::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only a window that has been shown reacts to the lock opening.
  appeared_ = true;
  if (app_ == nullptr || state_ || dismissed_) return;
  if (!noteId_) return dismiss();
  if (opener_) app_->installWindowOpener(opener_);
  attachState();
}

void NoteWindowHost::attachState() {
  if (!noteId_) return;
  // A notNow answer leaves state_ empty, so the next showing or unlock asks again. A refusal is
  // final, because dismiss sets dismissed_, which both callers check first.
  NoteWindowLookup lookup = app_->noteWindowState(*noteId_);
  switch (lookup.kind) {
    case NoteWindowLookup::Kind::notNow:
      return;
    case NoteWindowLookup::Kind::refused:
      return dismiss();
    case NoteWindowLookup::Kind::ready:
      break;
  }
  state_ = std::move(lookup.state);
  state_->onNoteChange = [this](const std::string& id) { noteId_ = id; };
  state_->setHostWindow(this);
  view_ = new NoteWindow(*state_);
  gate_->setContent(view_.data());
  state_->attachWindow(this);
}

// Closed after the current event: the window may be in the middle of being shown.
void NoteWindowHost::dismiss() {
  dismissed_ = true;
  QTimer::singleShot(0, this, [this] { close(); });
}

void NoteWindowHost::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // An ignored close event leaves the window open, so its state must stay open too.
  if (event->isAccepted() && state_) state_->close();
}

}  // namespace kivo
