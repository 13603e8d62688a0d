#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kivo {

// Runs work once the application has taken in every event the X server sent it before the call:
// a message to a window of our own goes through the server and comes back behind them, and Qt
// hands the events it read to the windows before it gets to what is posted meanwhile. Work that
// comes from outside X's order (a signal) then sees the keys typed before it, as a shortcut
// does. Off X (offscreen), the work runs at once. Main thread only.
class X11InputBarrier final : public QObject, public QAbstractNativeEventFilter {
 public:
  explicit X11InputBarrier(QObject* parent = nullptr);
  ~X11InputBarrier() override;

  void afterPendingInput(std::function<void()> work);

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  bool makeWindow();
  void runUpTo(std::uint32_t mark);

  void* connection_ = nullptr;  // Qt's xcb_connection_t
  std::uint32_t window_ = 0;
  std::uint32_t lastMark_ = 0;
  std::vector<std::pair<std::uint32_t, std::function<void()>>> waiting_;
  // Only for an X server that never answers: the work must not wait for good.
  QTimer stuck_;
};

}  // namespace kivo
