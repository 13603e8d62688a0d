#include "applock/app_lock_gate.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>
#include <algorithm>

#include "applock/app_lock_screen.h"
#include "common/app_display_name.h"
#include "common/window_placement.h"
#include "vault/app_lock.h"

namespace kivo {

AppLockGate* AppLockGate::fillWindow(QWidget* window, AppLock* lock, QSize size, QSize minimum) {
  auto* gate = new AppLockGate(lock, window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->resize(size);
  // The window's own minimum follows from the gate's and what the window adds round it (a menu
  // bar), so that nothing of the content is ever cut.
  setMinimumWithinScreen(*gate, minimum);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(gate);
  return gate;
}

AppLockGate::AppLockGate(AppLock* lock, QWidget* parent)
    : QWidget(parent), lock_(lock), stack_(new QStackedLayout(this)) {
  stack_->setContentsMargins(0, 0, 0, 0);
  if (lock_ != nullptr) {
    screen_ = new AppLockScreen(*lock_);
    screen_->setFocusPolicy(Qt::StrongFocus);
    stack_->addWidget(screen_);
  }
  setContent(new QWidget);
  if (lock_ != nullptr) {
    covered_ = lock_->isLocked();
    observation_ = lock_->observe([this] {
      const bool locked = lock_->isLocked();
      if (locked == covered_) return;
      covered_ = locked;
      sync();
      if (onLockedChange) onLockedChange(locked);
    });
  }
  sync();
}

void AppLockGate::setContent(QWidget* content) {
  if (content_) {
    stack_->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  stack_->addWidget(content);
  sync();
}

void AppLockGate::sync() {
  if (covered_ && screen_ != nullptr) {
    stack_->setCurrentWidget(screen_);
    // Nothing under the lock screen keeps the keyboard.
    if (content_ && content_->isAncestorOf(QApplication::focusWidget())) screen_->setFocus();
  } else if (content_) {
    stack_->setCurrentWidget(content_);
  }
}

void AppLockWindowScrubber::scrub(const QList<QWidget*>& windows) {
  for (QWidget* window : windows) {
    if (window == nullptr) continue;
    const bool known = std::any_of(remembered_.begin(), remembered_.end(),
                                   [window](const Remembered& r) { return r.window == window; });
    if (!known) {
      remembered_.push_back(
          {window, window->windowTitle(), window->windowIconText(), window->windowIcon()});
    }
    window->setWindowTitle(neutralTitle());
    window->setWindowIconText(neutralTitle());
    window->setWindowIcon(lockImage());
  }
}

QString AppLockWindowScrubber::neutralTitle() {
  return QString::fromStdString(appWindowTitle({}));
}

const QIcon& AppLockWindowScrubber::lockImage() {
  // Never freed: it must outlive every window, whatever the order of teardown at exit.
  static const QIcon* image = [] {
    QPixmap pixmap(128, 128);
    pixmap.fill(QApplication::palette().color(QPalette::Window));
    QPainter painter(&pixmap);
    // A 48-point symbol, centred.
    const qreal side = 48.0 * 4 / 3;
    drawLockSymbol(painter, QRectF((128 - side) / 2, (128 - side) / 2, side, side),
                   QApplication::palette().color(QPalette::WindowText));
    painter.end();
    return new QIcon(pixmap);
  }();
  return *image;
}

void AppLockWindowScrubber::restore() {
  for (const Remembered& r : remembered_) {
    if (r.window.isNull()) continue;
    if (r.window->windowTitle() == neutralTitle()) r.window->setWindowTitle(r.title);
    r.window->setWindowIconText(r.iconText);
    r.window->setWindowIcon(r.icon);
  }
  remembered_.clear();
}

}  // namespace kivo
