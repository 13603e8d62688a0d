#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct xcb_connection_t;

namespace kivo {

// A key combination grabbed on the root window of an X server over a connection of our own, so
// that it works whatever Qt's platform is. Main thread only.
class X11KeyGrab final : public QObject {
  Q_OBJECT
 public:
  // None without a reachable X server.
  static std::unique_ptr<X11KeyGrab> connect();
  // Under Wayland the X server (XWayland) sees only what is typed into X windows and knows
  // nothing of the other windows.
  static bool isWaylandSession();
  ~X11KeyGrab() override;

  // Grabs the key (an X keycode) with the X modifier mask, also with Caps Lock and Num Lock
  // held; false, with nothing grabbed, when another client holds any of them.
  bool grab(std::uint8_t keycode, std::uint16_t modifiers, std::function<void()> onPress);
  void ungrab() noexcept;

 private:
  explicit X11KeyGrab(xcb_connection_t* connection);
  void readEvents();

  xcb_connection_t* connection_;
  std::uint32_t root_;
  std::uint16_t numLockMask_;
  std::unique_ptr<QSocketNotifier> notifier_;
  struct Grab {
    std::uint8_t keycode;
    std::uint16_t modifiers;
  };
  std::optional<Grab> grabbed_;
  std::function<void()> onPress_;
};

}  // namespace kivo
