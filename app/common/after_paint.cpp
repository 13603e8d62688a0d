#include "common/after_paint.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>
#include <memory>
#include <utility>

namespace kivo {
namespace {

// A window's pending paints come as one update request to its top-level widget, which paints
// every changed widget and flushes the frame before the next event is handled.
class PaintWaiter : public QObject {
 public:
  PaintWaiter(QWidget& widget, std::function<void()> work)
      : QObject(&widget), window_(widget.window()), work_(std::move(work)) {
    window_->installEventFilter(this);
    // A paint that never comes (the window covered or going away) holds nothing back for long.
    QTimer::singleShot(kLongestWait, this, [this] { finish(); });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::UpdateRequest) {
      window_->removeEventFilter(this);
      // Queued twice: after this paint, and after what the paint itself queued.
      QTimer::singleShot(0, this, [this] { QTimer::singleShot(0, this, [this] { finish(); }); });
    }
    return false;
  }

 private:
  static constexpr int kLongestWait = 1000;

  void finish() {
    if (!work_) return;
    if (window_) window_->removeEventFilter(this);
    const std::function<void()> work = std::exchange(work_, nullptr);
    deleteLater();
    work();
  }

  QPointer<QWidget> window_;
  std::function<void()> work_;
};

}  // namespace

void runAfterNextPaint(QWidget& widget, std::function<void()> work) {
  QWidget* window = widget.window();
  const QWindow* handle = window->windowHandle();
  if (!window->isVisible() || handle == nullptr || !handle->isExposed()) {
    QTimer::singleShot(0, &widget, std::move(work));
    return;
  }
  new PaintWaiter(widget, std::move(work));
}

namespace {

// Posted behind the window's update request, which the repaint manager posts at low priority.
class FollowUp final : public QEvent {
 public:
  explicit FollowUp(std::uint64_t generation) : QEvent(type()), generation(generation) {}
  static QEvent::Type type() {
    static const auto registered = QEvent::Type(QEvent::registerEventType());
    return registered;
  }
  const std::uint64_t generation;
};

}  // namespace

UpdateAfterPaint::UpdateAfterPaint(QObject* parent, std::function<void()> work)
    : QObject(parent), work_(std::move(work)) {}

UpdateAfterPaint::~UpdateAfterPaint() { cancel(); }

void UpdateAfterPaint::request() {
  if (!pending_) {
    pending_ = true;
    firstAsked_.start();
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  } else if (queued_ || firstAsked_.elapsed() >= kLongestWait) {
    // Still queued, it posts its follow-up behind what this event asks to paint; and a stream
    // of requests does not hold a due update back for ever.
    return;
  }
  // An earlier event's follow-up is already posted, ahead of the paints this one asks for: a
  // new one goes behind them.
  const std::uint64_t asked = ++generation_;
  queued_ = true;
  // Queued first, so that what the asking event changes after this is painted too.
  QMetaObject::invokeMethod(
      this,
      [this, asked] {
        if (asked != generation_) return;
        queued_ = false;
        if (pending_) QCoreApplication::postEvent(this, new FollowUp(asked), Qt::LowEventPriority);
      },
      Qt::QueuedConnection);
}

void UpdateAfterPaint::flush() {
  if (!pending_) return;
  cancel();
  work_();
}

void UpdateAfterPaint::cancel() {
  if (!pending_) return;
  pending_ = false;
  queued_ = false;
  ++generation_;
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool UpdateAfterPaint::event(QEvent* event) {
  if (event->type() != FollowUp::type()) return QObject::event(event);
  if (static_cast<FollowUp*>(event)->generation == generation_) flush();
  return true;
}

bool UpdateAfterPaint::eventFilter(QObject*, QEvent* event) {
  switch (event->type()) {
    // What a person starts: the shortcut map asks with ShortcutOverride before it matches.
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::ContextMenu:
    case QEvent::TabletPress:
    case QEvent::TouchBegin:
      flush();
      break;
    default:
      break;
  }
  return false;
}

}  // namespace kivo
