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

// Stand-in for the lock screen until it lands: a blank cover that hides the window's content
// entirely and shows nothing of its own.
class BlankLockCover final : public QWidget {
  Q_OBJECT
 public:
  explicit BlankLockCover(QWidget* parent = nullptr);
};

// Shows its content while the application lock is open and the lock screen over it while the
// lock is engaged. Without a lock the content always shows.
class AppLockGate final : public QWidget {
  Q_OBJECT
 public:
  AppLockGate(AppLock* lock, QWidget* parent = nullptr);
  // A gate filling a window that is deleted on close: the window gets `size` and both get
  // `minimum`.
  static AppLockGate* fillWindow(QWidget* window, AppLock* lock, QSize size, QSize minimum);

  // Replaces the content; the gate owns it.
  void setContent(QWidget* content);
  QWidget* content() const { return content_.data(); }
  bool isCovered() const noexcept { return covered_; }
  // Told when the lock opens or engages after the gate was made.
  std::function<void(bool locked)> onLockedChange;

 private:
  void sync();

  AppLock* lock_;
  QStackedLayout* stack_;
  BlankLockCover* cover_;
  QPointer<QWidget> content_;
  bool covered_ = false;
  ObservationToken observation_;
};

// Hides window titles and icons while the application is locked, and puts them back.
class AppLockWindowScrubber {
 public:
  // Remembers each window's title, icon text and icon and blanks them. A window already
  // scrubbed keeps what was remembered first.
  void scrub(const QList<QWidget*>& windows);
  // Puts back what was remembered, for the windows that still exist.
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
