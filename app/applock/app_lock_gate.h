#pragma once

#include <QIcon>
#include <QList>
#include <QPointer>
#include <QStackedLayout>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "db/observation_token.h"

namespace kivo {

class AppLock;

class AppLockScreen;

// Shows its content while the application lock is open and the lock screen over it while the
// lock is engaged. Without a lock the content always shows.
class AppLockGate final : public QWidget {
  Q_OBJECT
 public:
  AppLockGate(AppLock* lock, QWidget* parent = nullptr);
  // A gate filling a window that is deleted on close: the window gets `size` and the gate
  // `minimum`, as far as the window's screen has room for it.
  static AppLockGate* fillWindow(QWidget* window, AppLock* lock, QSize size, QSize minimum);

  // Replaces the content; the gate owns it.
  void setContent(QWidget* content);
  QWidget* content() const { return content_.data(); }
  bool isCovered() const noexcept { return covered_; }
  // The lock screen shown while covered; null without a lock.
  AppLockScreen* lockScreen() const noexcept { return screen_; }
  // Told when the lock opens or engages after the gate was made.
  std::function<void(bool locked)> onLockedChange;

 private:
  void sync();

  AppLock* lock_;
  QStackedLayout* stack_;
  AppLockScreen* screen_ = nullptr;
  QPointer<QWidget> content_;
  bool covered_ = false;
  ObservationToken observation_;
};

// Hides window titles and icons while the application is locked, and puts them back.
class AppLockWindowScrubber {
 public:
  // The application's name alone.
  static QString neutralTitle();
  // A lock on the window background, 128 by 128, made once for the process.
  static const QIcon& lockImage();

  // Remembers each window's title, icon text and icon and gives it the neutral ones. A window
  // already scrubbed keeps what was remembered first.
  void scrub(const QList<QWidget*>& windows);
  // Puts back what was remembered, for the windows that still exist. A title changed while
  // locked is the newer one and stays.
  void restore();
  bool isEmpty() const noexcept { return remembered_.empty(); }

 private:
  struct Remembered {
    QPointer<QWidget> window;
    QString title;
    QString iconText;
    QIcon icon;
  };
  std::vector<Remembered> remembered_;
};

}  // namespace kivo
