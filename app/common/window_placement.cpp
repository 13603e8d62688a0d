#include "common/window_placement.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <QWindow>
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

namespace {

// The decorations the window manager puts round this application's windows, as it framed one
// already on screen; none before the first is framed.
QMargins knownFrameMargins(const QWidget& except) {
  for (QWidget* other : QApplication::topLevelWidgets()) {
    if (other == &except || !other->isVisible() || other->windowHandle() == nullptr) continue;
    const QMargins margins = other->windowHandle()->frameMargins();
    if (!margins.isNull()) return margins;
  }
  return {};
}

// Moves the frame into the available area and shrinks the window to it.
void fitFrame(QWidget& window, const QRect& available, const QMargins& margins, bool centre) {
  const QRect frame =
      placedFrame(QRect(window.pos(), window.size().grownBy(margins)), available, centre);
  const QSize size = frame.size().shrunkBy(margins);
  if (size != window.size()) window.resize(size);
  // A window whose content will not shrink that far keeps its top left corner on the screen.
  window.move(placedFrame(QRect(frame.topLeft(), window.size().grownBy(margins)), available, false)
                  .topLeft());
}

// The minimum a widget asked for, bounded by the room its window has on its screen.
class ScreenBoundedMinimum final : public QObject {
 public:
  ScreenBoundedMinimum(QWidget& widget, QSize minimum) : QObject(&widget), minimum_(minimum) {
    setObjectName(QStringLiteral("screenBoundedMinimum"));
    widget.installEventFilter(this);
    apply(screenForNewWindow(*widget.window()), knownFrameMargins(*widget.window()));
  }
  void setMinimum(QSize minimum) {
    minimum_ = minimum;
    applyHere();
  }
  // `frame`: the window manager's frame round the window.
  void apply(const QScreen* screen, const QMargins& frame) {
    QWidget& own = widget();
    if (screen == nullptr) {
      own.setMinimumSize(minimum_);
      return;
    }
    const QWidget& top = *own.window();
    // What the window puts round the widget (a menu bar), and the window manager's frame.
    QSize around;
    if (&top != &own && top.layout() != nullptr) {
      around = (top.layout()->totalMinimumSize() - own.minimumSize()).expandedTo(QSize(0, 0));
    }
    const QSize room = screen->availableGeometry().size().shrunkBy(frame) - around;
    own.setMinimumSize(minimum_.boundedTo(room.expandedTo(QSize(0, 0))));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent() && event->type() == QEvent::ScreenChangeInternal) applyHere();
    return QObject::eventFilter(watched, event);
  }

 private:
  // On the screen the window is on now, with its own frame once it has one.
  void applyHere() {
    const QWidget& top = *widget().window();
    const QMargins own =
        top.windowHandle() != nullptr ? top.windowHandle()->frameMargins() : QMargins();
    apply(top.screen(), own.isNull() ? knownFrameMargins(top) : own);
  }
  QWidget& widget() const { return *static_cast<QWidget*>(parent()); }
  QSize minimum_;
};

// Bounds the minimums asked of the window and its content by its room on `screen`.
void fitMinimums(QWidget& window, const QScreen& screen, const QMargins& frame) {
  for (auto* bounded : window.findChildren<ScreenBoundedMinimum*>(
           QStringLiteral("screenBoundedMinimum")))
    bounded->apply(&screen, frame);
  if (window.layout() != nullptr) window.layout()->activate();
}

// The first window is placed before anything tells the size of the window manager's frame: once
// the window manager has framed it (a move or a resize with the frame known), the frame is fitted
// into the area. The window manager frames a window as it maps it; a window still unframed after
// a few seconds has no frame, and a later move is the user's own.
class FirstFrameFitter final : public QObject {
 public:
  explicit FirstFrameFitter(QWidget& window) : QObject(&window) {
    since_.start();
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Move && event->type() != QEvent::Resize) return false;
    auto& window = static_cast<QWidget&>(*watched);
    const QMargins margins =
        window.windowHandle() != nullptr ? window.windowHandle()->frameMargins() : QMargins();
    if (margins.isNull() && since_.elapsed() < 5000) return false;
    window.removeEventFilter(this);
    deleteLater();
    if (!margins.isNull() && window.screen() != nullptr) {
      fitMinimums(window, *window.screen(), margins);
      fitFrame(window, window.screen()->availableGeometry(), margins, false);
    }
    return false;
  }

 private:
  QElapsedTimer since_;
};

}  // namespace

void setMinimumWithinScreen(QWidget& widget, QSize minimum) {
  auto* bounded = widget.findChild<ScreenBoundedMinimum*>(QStringLiteral("screenBoundedMinimum"),
                                                          Qt::FindDirectChildrenOnly);
  if (bounded != nullptr) {
    bounded->setMinimum(minimum);
  } else {
    new ScreenBoundedMinimum(widget, minimum);
  }
}

int contentRoom(const QWidget& window) {
  const QWidget& top = *window.window();
  const QScreen* screen = screenForNewWindow(top);
  if (screen == nullptr) return QWIDGETSIZE_MAX;
  const QMargins margins = knownFrameMargins(top);
  return screen->availableGeometry().height() - margins.top() - margins.bottom();
}

void placeOnScreen(QWidget& window) {
  QScreen* screen = screenForNewWindow(window);
  if (screen == nullptr) return;
  const bool placed = window.testAttribute(Qt::WA_Moved);
  if (window.isWindow()) window.setScreen(screen);
  // The frame of the window manager counts: a window as large as the area would have its frame
  // pushed past the area's edges.
  const QMargins margins = knownFrameMargins(window);
  fitMinimums(window, *screen, margins);
  window.ensurePolished();
  if (!window.testAttribute(Qt::WA_Resized)) window.adjustSize();
  fitFrame(window, screen->availableGeometry(), margins, !placed);
  if (margins.isNull() && window.isWindow()) new FirstFrameFitter(window);
}

void forgetMeasurements(QWidget& root) {
  for (QWidget* child : root.findChildren<QWidget*>()) child->updateGeometry();
  if (root.layout() != nullptr) root.layout()->invalidate();
}

void fitToContent(QWidget& window) {
  window.ensurePolished();
  forgetMeasurements(window);
  window.adjustSize();
  QLayout* layout = window.layout();
  if (layout == nullptr || !layout->hasHeightForWidth()) return;
  layout->activate();
  const int height =
      std::max(layout->totalHeightForWidth(window.width()), layout->totalMinimumSize().height());
  window.resize(window.width(), std::clamp(height, window.minimumHeight(), window.maximumHeight()));
}

}  // namespace kivo
