#include "notewindow/note_window.h"

#include <QFont>
#include <QMessageBox>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <QMetaObject>

#include "common/app_display_name.h"
#include "editorhost/editor_web_view.h"
#include "editorhost/qt_editor_bridge_controller.h"
#include "environment/app_environment.h"
#include "mainwindow/editor_pane.h"
#include "notewindow/window_states.h"

namespace kivo {

ElidedTitle::ElidedTitle(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedTitle::setFullText(const QString& text) {
  full_ = text;
  setToolTip(text);
  relayout();
}

QSize ElidedTitle::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedTitle::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  relayout();
}

void ElidedTitle::relayout() {
  setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
}

NoteWindow::LockedPaneMaker& NoteWindow::lockedNotePane() {
  static LockedPaneMaker maker;
  return maker;
}

NoteWindow::InfoButtonMaker& NoteWindow::infoButton() {
  static InfoButtonMaker maker;
  return maker;
}

NoteWindow::NoteWindow(NoteWindowState& state, QWidget* parent)
    : QWidget(parent),
      state_(state),
      title_(new ElidedTitle),
      editorArea_(new QWidget),
      notFound_(new QLabel("Note Not Found")) {
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QWidget;
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(12, 6, 8, 6);
  QFont headline = title_->font();
  headline.setBold(true);
  title_->setFont(headline);
  title_->setForegroundRole(QPalette::WindowText);
  barLayout->addWidget(title_, 1);
  if (auto& maker = infoButton(); maker) {
    if (QWidget* button = maker(state_)) barLayout->addWidget(button);
  }
  layout->addWidget(bar);

  auto* stack = new QStackedLayout(editorArea_);
  stack->setStackingMode(QStackedLayout::StackAll);
  stack->setContentsMargins(0, 0, 0, 0);
  QFont title3 = notFound_->font();
  title3.setPointSizeF(title3.pointSizeF() * 1.25);
  notFound_->setFont(title3);
  notFound_->setAlignment(Qt::AlignCenter);
  notFound_->setAutoFillBackground(true);
  notFound_->setBackgroundRole(QPalette::Window);
  notFound_->setForegroundRole(QPalette::PlaceholderText);
  stack->addWidget(notFound_);
  if (QtEditorBridgeController* editor = state_.editor.get()) {
    auto* container = new EditorWebView(editor);
    container_ = container;
    stack->insertWidget(0, container);
    editor->onWebViewReplaced = [container](KivoNotesWebView*, KivoNotesWebView*) {
      container->place();
    };
    statusObservation_ = editor->status().observe([this] { sync(); });
  }
  layout->addWidget(editorArea_, 1);
  stateObservation_ = state_.observe([this](NoteWindowState::Property property) {
    if (property == NoteWindowState::Property::title ||
        property == NoteWindowState::Property::noteExists ||
        property == NoteWindowState::Property::noteId)
      sync();
  });
  sync();
}

NoteWindow::~NoteWindow() {
  if (QtEditorBridgeController* editor = state_.editor.get()) editor->onWebViewReplaced = nullptr;
}

QWidget* NoteWindow::overlay() const {
  if (!lockedPane_.isNull() && lockedPane_->isVisible()) return lockedPane_.data();
  if (!notFound_->isHidden() && !notFound_->text().isEmpty()) return notFound_;
  return nullptr;
}

void NoteWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only now is the window the one that shows the view.
  sync();
  state_.attachWindow(window());
}

void NoteWindow::sync() {
  const QString title = QString::fromStdString(state_.title());
  title_->setFullText(title);
  // While the app is locked the window's title stays hidden.
  if (!state_.environment().appLock().isLocked())
    window()->setWindowTitle(QString::fromStdString(appWindowTitle(state_.title())));
  QtEditorBridgeController* editor = state_.editor.get();
  const std::optional<std::string> locked =
      editor != nullptr ? editor->status().lockedNoteId() : std::nullopt;
  auto* stack = static_cast<QStackedLayout*>(editorArea_->layout());
  // Another locked note gets a pane of its own.
  if (lockedPane_ && (!locked || lockedPaneNote_ != locked || !state_.noteExists())) {
    delete lockedPane_.data();
    lockedPaneNote_.reset();
  }
  if (locked && state_.noteExists() && lockedPane_.isNull()) {
    if (auto& maker = lockedNotePane(); maker) {
      lockedPane_ = maker(state_.environment(), *locked);
      if (lockedPane_) {
        lockedPaneNote_ = locked;
        lockedPane_->setAutoFillBackground(true);
        stack->addWidget(lockedPane_.data());
      }
    }
  }
  editorShows_ = !locked && state_.noteExists();
  // A locked note without its pane is covered all the same, with nothing to read.
  notFound_->setText(state_.noteExists() ? QString() : QString("Note Not Found"));
  notFound_->setVisible(!editorShows_ && lockedPane_.isNull());
  // Under a cover the page takes no clicks nor keys.
  if (container_) container_->setEnabled(editorShows_);
  if (lockedPane_) {
    lockedPane_->setVisible(true);
    lockedPane_->raise();
  } else if (!notFound_->isHidden()) {
    notFound_->raise();
  }
}

}  // namespace kivo
