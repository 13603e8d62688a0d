#include "quickopen/quick_open_controller.h"

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <algorithm>

#include "quickopen/quick_open_texts.h"

namespace kivo {

QuickOpenController::QuickOpenController() {
  pendingAnnouncement_.setSingleShot(true);
  pendingAnnouncement_.setInterval(500);
  QObject::connect(&pendingAnnouncement_, &QTimer::timeout, [this] { announce(pendingText_); });
}

QuickOpenController::~QuickOpenController() {
  self_.reset();
  pendingAnnouncement_.stop();
  if (panel_) {
    panel_->onKey = nullptr;
    panel_->onResignKey = nullptr;
  }
}

QRect QuickOpenController::panelFrame(const std::optional<QRect>& anchor, const QRect& available) {
  const int width = QuickOpenPanel::panelWidth;
  const int height = QuickOpenPanel::panelHeight;
  const QRect from = anchor.value_or(available);
  int x = from.x() + from.width() / 2 - width / 2;
  int y = from.y() + from.height() / 6;
  // Left before right and top before bottom: a panel larger than the screen is flush right.
  x = std::max(x, available.x());
  x = std::min(x, available.x() + available.width() - width);
  y = std::max(y, available.y());
  y = std::min(y, available.y() + available.height() - height);
  return {x, y, width, height};
}

void QuickOpenController::present(std::shared_ptr<QuickOpenModel> model, QWidget* previousWindow) {
  if (model_) close(false);
  ++generation_;
  previousWindow_ = previousWindow;
  previousResponder_ = previousWindow != nullptr ? previousWindow->focusWidget() : nullptr;
  model_ = std::move(model);

  const std::weak_ptr<QuickOpenController*> weak = self_;
  const std::weak_ptr<QuickOpenModel> weakModel = model_;
  auto ownerChoose = model_->onChoose;
  model_->onChoose = [weak, weakModel, ownerChoose](const QuickOpenResult& result,
                                                    bool inNewWindow) {
    // Closing drops the model whose callback this is: it stays alive until the call ends.
    const auto keep = weakModel.lock();
    if (auto self = weak.lock()) (*self)->close(true);
    ownerChoose(result, inNewWindow);
  };
  auto ownerCancel = model_->onCancel;
  model_->onCancel = [weak, weakModel, ownerCancel] {
    const auto keep = weakModel.lock();
    if (auto self = weak.lock()) (*self)->close(true);
    ownerCancel();
  };
  model_->onSelectionChange = [weak](const QuickOpenResult& result) {
    if (auto self = weak.lock())
      (*self)->announce(QuickOpenModel::accessibilityDescription(result));
  };
  model_->onResultsChange = [weak](const std::vector<QuickOpenResult>& results) {
    if (auto self = weak.lock())
      (*self)->scheduleAnnouncement(QuickOpenModel::resultsAnnouncement(results));
  };

  if (!panel_) panel_ = std::make_unique<QuickOpenPanel>();
  panel_->onKey = [weakModel](QuickOpenModel::Key key) {
    const auto model = weakModel.lock();
    return model ? model->handle(key) : false;
  };
  panel_->onResignKey = [weak] {
    if (auto self = weak.lock()) (*self)->close(false);
  };
  panel_->setModel(model_);

  QScreen* screen = previousWindow != nullptr ? previousWindow->screen() : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect available =
      screen != nullptr ? screen->availableGeometry()
                        : QRect(0, 0, QuickOpenPanel::panelWidth, QuickOpenPanel::panelHeight);
  std::optional<QRect> anchor;
  if (previousWindow != nullptr) anchor = previousWindow->frameGeometry();
  panel_->setGeometry(panelFrame(anchor, available));
  panel_->show();
  show();
}

void QuickOpenController::show() {
  if (!panel_ || !model_) return;
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
  focusField();
  // The window system may hand the keyboard over a moment later: try once more then.
  const std::weak_ptr<QuickOpenController*> weak = self_;
  const int generation = generation_;
  QTimer::singleShot(0, panel_.get(), [weak, generation] {
    auto self = weak.lock();
    if (!self || (*self)->generation_ != generation || !(*self)->panel_ ||
        !(*self)->panel_->isVisible())
      return;
    if (!(*self)->panel_->field()->hasFocus()) (*self)->focusField();
  });
}

void QuickOpenController::focusField() { panel_->field()->setFocus(Qt::OtherFocusReason); }

void QuickOpenController::close(bool restoreFocus) {
  if (!model_ || isDismissing_) return;
  isDismissing_ = true;
  const int generation = ++generation_;
  model_.reset();
  pendingAnnouncement_.stop();
  if (panel_) {
    panel_->onKey = nullptr;
    panel_->onResignKey = nullptr;
    panel_->hide();
    const std::weak_ptr<QuickOpenController*> weak = self_;
    QTimer::singleShot(0, panel_.get(), [weak, generation] {
      auto self = weak.lock();
      if (self && (*self)->generation_ == generation && (*self)->panel_)
        (*self)->panel_->setModel(nullptr);
    });
  }
  QWidget* window = previousWindow_.data();
  if (restoreFocus && window != nullptr && window->isVisible()) {
    window->raise();
    window->activateWindow();
    QWidget* responder = previousResponder_.data();
    if (responder != nullptr && responder->window() == window)
      responder->setFocus(Qt::OtherFocusReason);
  }
  isDismissing_ = false;
}

void QuickOpenController::announce(const std::string& text) {
  pendingAnnouncement_.stop();
  if (!panel_) return;
  // Qt 6.4 has no announcement event: the list describes itself anew and says so.
  lastAnnouncement_ = QString::fromStdString(text);
  QListView* list = panel_->resultsView();
  list->setAccessibleDescription(lastAnnouncement_);
  QAccessibleEvent event(list, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

void QuickOpenController::scheduleAnnouncement(const std::string& text) {
  pendingText_ = text;
  pendingAnnouncement_.start();
}

}  // namespace kivo
