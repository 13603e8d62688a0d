#pragma once

#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRectF>
#include <QWidget>

#include "db/observation_token.h"

namespace kivo {

class AppLock;

// Draws a padlock filling `bounds` (kept square and centred) in the painter's pen colour.
void drawLockSymbol(QPainter& painter, const QRectF& bounds, const QColor& color);

// What a gated window shows while the application is locked: who locked it, why, the last
// failure, and the button that asks the user to authenticate.
class AppLockScreen final : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* title = "Kivo Notes is locked";
  static constexpr const char* explanation = "Use your login password to open your notes.";

  explicit AppLockScreen(AppLock& lock, QWidget* parent = nullptr);

  QLabel* noticeLabel() const { return notice_; }
  QPushButton* unlockButton() const { return unlock_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void sync();

  AppLock& lock_;
  QLabel* notice_;
  QPushButton* unlock_;
  ObservationToken observation_;
};

}  // namespace kivo
