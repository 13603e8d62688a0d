#include "common/after_paint.h"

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

}  // namespace kivo
