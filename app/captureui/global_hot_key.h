#pragma once

#include <QDBusConnection>
#include <memory>

#include "captureui/hot_key_registering.h"

namespace kivo {

class PortalGlobalShortcuts;
class X11KeyGrab;

// The desktop's global shortcut, by the first way this session offers: the portal's
// GlobalShortcuts interface, else a key grab on the X server, else none (Wayland without the
// portal interface), where every registration fails as unavailable. Main thread only.
class GlobalHotKey final : public HotKeyRegistering {
 public:
  enum class Way { portal, x11, none };

  GlobalHotKey();
  explicit GlobalHotKey(QDBusConnection bus);
  ~GlobalHotKey() override;

  void registerHotKey(std::uint32_t keyCode, std::uint64_t modifiers,
                      std::function<void()> handler) override;
  void unregister() noexcept override;
  bool isAvailable() const noexcept override { return way_ != Way::none; }
  Way way() const noexcept { return way_; }

  // The X modifier mask of the four flags (Control, Alt as Mod1, Shift, Super as Mod4).
  static std::uint16_t x11Modifiers(std::uint64_t modifiers);

 private:
  Way way_ = Way::none;
  std::unique_ptr<PortalGlobalShortcuts> portal_;
  std::unique_ptr<X11KeyGrab> x11_;
};

}  // namespace kivo
