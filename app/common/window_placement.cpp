#include "common/window_placement.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace kivo {

QRect placedFrame(QRect frame, const QRect& available, bool centre) {
  if (available.isEmpty()) return frame;
  frame.setWidth(std::min(frame.width(), available.width()));
  frame.setHeight(std::min(frame.height(), available.height()));
  if (centre) {
    frame.moveCenter(available.center());
    return frame;
  }
  frame.moveLeft(
      std::max(available.left(), std::min(frame.left(), available.right() - frame.width() + 1)));
  frame.moveTop(
      std::max(available.top(), std::min(frame.top(), available.bottom() - frame.height() + 1)));
  return frame;
}

QScreen* screenForNewWindow(const QWidget& window) {
  if (const QWidget* parent = window.parentWidget(); parent != nullptr && parent->screen())
    return parent->window()->screen();
  if (const QWidget* active = QApplication::activeWindow(); active != nullptr && active != &window)
    return active->screen();
  if (QScreen* under = QGuiApplication::screenAt(QCursor::pos())) return under;
  return QGuiApplication::primaryScreen();
}

void placeOnScreen(QWidget& window) {
  QScreen* screen = screenForNewWindow(window);
  if (screen == nullptr) return;
  const bool placed = window.testAttribute(Qt::WA_Moved);
  if (window.isWindow()) window.setScreen(screen);
  window.ensurePolished();
  if (!window.testAttribute(Qt::WA_Resized)) window.adjustSize();
  const QRect available = screen->availableGeometry();
  const QRect frame = placedFrame(QRect(window.pos(), window.size()), available, !placed);
  if (frame.size() != window.size()) window.resize(frame.size());
  // A window whose content will not shrink that far keeps its top left corner on the screen.
  window.move(placedFrame(QRect(frame.topLeft(), window.size()), available, !placed).topLeft());
}

}  // namespace kivo
