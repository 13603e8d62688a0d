/*
 * Swaps a window's content for a blank cover while a lock is engaged. The gate keeps both widgets
 * in one stack; lock notifications update covered_, and sync() makes the stack follow it. The
 * scrubber works apart from the gate and shares no state with it: it blanks titles and icons, and
 * later hands them back.
 */
#include "qt/app_lock_gate.h"

#include <QApplication>
#include <QVBoxLayout>
#include <algorithm>

#include "vault/app_lock.h"

namespace kivo {

BlankLockCover::BlankLockCover(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  setFocusPolicy(Qt::StrongFocus);
}

AppLockGate* AppLockGate::fillWindow(QWidget* window, AppLock* lock, QSize size, QSize minimum) {
  auto* gate = new AppLockGate(lock, window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->resize(size);
  gate->setMinimumSize(minimum);
  window->setMinimumSize(minimum);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(gate);
  return gate;
}

AppLockGate::AppLockGate(AppLock* lock, QWidget* parent)
    : QWidget(parent), lock_(lock), stack_(new QStackedLayout(this)), cover_(new BlankLockCover) {
  stack_->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(cover_);
  // An empty placeholder, so there is content to show before a caller supplies any. The sync() at
  // the end of the constructor applies the real lock state.
  setContent(new QWidget);
  if (lock_ != nullptr) {
    covered_ = lock_->isLocked();
    observation_ = lock_->observe([this] {
      const bool locked = lock_->isLocked();
      // A notification without a change of state stops here, so onLockedChange hears only real
      // transitions. It is called after sync(), when the stack already shows the right side.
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
    // Deleted later rather than now, because the call may come from an event handler of the old
    // content.
    content_->deleteLater();
  }
  content_ = content;
  stack_->addWidget(content);
  sync();
}

void AppLockGate::sync() {
  if (covered_) {
    stack_->setCurrentWidget(cover_);
    // Nothing under the cover keeps the keyboard.
    if (content_ && content_->isAncestorOf(QApplication::focusWidget())) cover_->setFocus();
  } else if (content_) {
    stack_->setCurrentWidget(content_);
  }
}

void AppLockWindowScrubber::scrub(const QList<QWidget*>& windows) {
  for (QWidget* window : windows) {
    if (window == nullptr) continue;
    // On a second scrub the title is already blank. A window titled "Plan" keeps its first entry,
    // where a new one would remember an empty title.
    const bool known = std::any_of(remembered_.begin(), remembered_.end(),
                                   [window](const Remembered& r) { return r.window == window; });
    if (!known) {
      remembered_.push_back(
          {window, window->windowTitle(), window->windowIconText(), window->windowIcon()});
    }
    window->setWindowTitle(QString());
    window->setWindowIconText(QString());
    window->setWindowIcon(QIcon());
  }
}

void AppLockWindowScrubber::restore() {
  for (const Remembered& r : remembered_) {
    if (r.window.isNull()) continue;
    r.window->setWindowTitle(r.title);
    r.window->setWindowIconText(r.iconText);
    r.window->setWindowIcon(r.icon);
  }
  // Emptied so that the next scrub records the titles of that moment.
  remembered_.clear();
}

}  // namespace kivo
