#include "voiceui/voice_panel_controller.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "voiceui/voice_capture_panel.h"

namespace kivo {

namespace {

using Kind = VoiceCaptureModel::State::Kind;

bool isResting(const VoiceCaptureModel::State& state) {
  return state.kind == Kind::idle || state.kind == Kind::done;
}

}  // namespace

VoicePanelWindow::VoicePanelWindow(VoiceCaptureModel& model, VoicePanelController& controller)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint),
      controller_(&controller) {
  setWindowTitle(VoicePanelController::title);
  setObjectName("voicePanel");
  // Tool windows hide while the application is in the background unless told otherwise.
  setAttribute(Qt::WA_MacAlwaysShowToolWindow);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  content_ = new VoiceCapturePanel(model, this);
  layout->addWidget(content_);
}

void VoicePanelWindow::closeForModel() {
  closing_ = true;
  close();
  deleteLater();
}

void VoicePanelWindow::closeEvent(QCloseEvent* event) {
  if (closing_ || !controller_) {
    event->accept();
    return;
  }
  if (controller_->windowShouldClose()) {
    event->accept();
  } else {
    event->ignore();
  }
}

VoicePanelController::VoicePanelController(VoiceCaptureModel& model, QObject* parent)
    : QObject(parent), model_(model) {
  // Applied in a later turn of the event loop: a burst of changes ends with the last state.
  subscription_ = model_.observeState([this] {
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
  });
}

VoicePanelController::~VoicePanelController() {
  subscription_.cancel();
  delete panel_.data();
}

bool VoicePanelController::windowShouldClose() {
  const Kind kind = model_.state().kind;
  if (kind == Kind::askingForModel || kind == Kind::listening) {
    VoiceCaptureModel* model = &model_;
    QMetaObject::invokeMethod(
        this, [model] { model->cancel(); }, Qt::QueuedConnection);
  } else {
    model_.dismiss();
  }
  return false;
}

void VoicePanelController::refresh() {
  if (isResting(model_.state())) {
    if (VoicePanelWindow* shown = panel_.data()) {
      panel_.clear();
      shown->closeForModel();
    }
    return;
  }
  if (panel_) return;  // its content follows the model by itself
  auto* window = new VoicePanelWindow(model_, *this);
  window->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  panel_ = window;
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace kivo
