#include "appmodel/main_window_host.h"

#include <QCloseEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "appmodel/app_model.h"
#include "appmodel/quick_open_commands.h"
#include "common/app_display_name.h"
#include "mainwindow/main_window.h"
#include "nextup/next_up_panel.h"
#include "sortinbox/sort_inbox_sheet.h"

namespace kivo {

namespace {

QLabel* centredLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignCenter);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

MainWindowHost::MainWindowHost(AppModel* app, const std::optional<std::string>& startupError,
                               Opener opener, QWidget* parent)
    : QWidget(parent),
      app_(app),
      startupError_(startupError),
      opener_(std::move(opener)),
      gate_(AppLockGate::fillWindow(this, app != nullptr ? &app->environment().appLock() : nullptr,
                                    {defaultWidth, defaultHeight}, {minimumWidth, minimumHeight})) {
  setWindowTitle(QString::fromStdString(appWindowTitle({})));
  auto* content = new QWidget;
  auto* contentLayout = new QVBoxLayout(content);
  label_ = centredLabel(
      startupError_
          ? QString::fromStdString("Kivo Notes could not open its library: " + *startupError_)
          : QString("Kivo Notes"),
      content);
  contentLayout->addWidget(label_);
  gate_->setContent(content);
  gate_->onLockedChange = [this](bool locked) {
    if (!locked && appeared_ && app_ != nullptr && !state_ &&
        !app_->environment().appLock().isLocked()) {
      makeState();
    }
  };
}

MainWindowHost::~MainWindowHost() {
  if (state_) state_->close();
  // The view observes the state: it goes before the state does.
  delete view_.data();
}

void MainWindowHost::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only a window that has been shown reacts to the lock opening.
  appeared_ = true;
  if (app_ == nullptr || state_) return;
  if (opener_) app_->installWindowOpener(opener_);
  if (!app_->environment().appLock().isLocked()) makeState();
}

void MainWindowHost::makeState() {
  // The areas above the main window add themselves to it: the Next Up button, the Sort Inbox sheet.
  SortInboxSheet::install();
  NextUpToolbarButton::install();
  state_ = app_->makeMainWindowState();
  state_->setHostWindow(this);
  view_ = new MainWindow(*state_);
  label_ = nullptr;
  gate_->setContent(view_.data());
}

void MainWindowHost::closeEvent(QCloseEvent* event) {
  // A hidden page takes no more of the keys on their way to it: the window stays, saying so,
  // until the page has handed over what it holds, and then closes.
  QtEditorBridgeController* editor = state_ ? state_->editor.get() : nullptr;
  if (!editorHandedOver_ && editor != nullptr && editor->status().savesBeforeClose()) {
    event->ignore();
    return;
  }
  if (!editorHandedOver_ && editor != nullptr && editor->session()) {
    auto waiting = std::make_shared<bool>(false);
    QPointer<MainWindowHost> self(this);
    editor->handOverBeforeClose([self, waiting] {
      if (!self) return;
      self->editorHandedOver_ = true;
      if (*waiting)
        QTimer::singleShot(0, self, [self] {
          if (self) self->close();
        });
    });
    if (!editorHandedOver_) {
      *waiting = true;
      event->ignore();
      return;
    }
  }
  QWidget::closeEvent(event);
  if (event->isAccepted() && state_) state_->close();
}

}  // namespace kivo
