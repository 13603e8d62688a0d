#include "captureui/global_hot_key.h"

#include <cstdlib>
#include <string_view>

#include "captureui/key_positions.h"
#include "captureui/portal_global_shortcuts.h"
#include "captureui/x11_key_grab.h"
#include "environment/capture_settings.h"

namespace kivo {

GlobalHotKey::GlobalHotKey() : GlobalHotKey(QDBusConnection::sessionBus()) {}

GlobalHotKey::GlobalHotKey(QDBusConnection bus) {
  if (PortalGlobalShortcuts::offered(bus)) {
    portal_ = std::make_unique<PortalGlobalShortcuts>(bus);
    way_ = Way::portal;
    return;
  }
  // Under Wayland an X grab only sees keys typed into X windows: it would claim to work.
  if (!X11KeyGrab::isWaylandSession()) x11_ = X11KeyGrab::connect();
  if (x11_) way_ = Way::x11;
}

GlobalHotKey::~GlobalHotKey() { unregister(); }

std::uint16_t GlobalHotKey::x11Modifiers(std::uint64_t modifiers) {
  std::uint16_t mask = 0;
  if (modifiers & KeyCombo::shift) mask |= 1;     // ShiftMask
  if (modifiers & KeyCombo::control) mask |= 4;   // ControlMask
  if (modifiers & KeyCombo::option) mask |= 8;    // Mod1Mask
  if (modifiers & KeyCombo::command) mask |= 64;  // Mod4Mask
  return mask;
}

void GlobalHotKey::registerHotKey(std::uint32_t keyCode, std::uint64_t modifiers,
                                  std::function<void()> handler) {
  unregister();
  switch (way_) {
    case Way::portal: {
      const auto trigger = portalTrigger(KeyCombo{keyCode, modifiers});
      if (!trigger || !portal_->bind(*trigger, std::move(handler))) {
        throw GlobalHotKeyError(GlobalHotKeyError::Kind::taken);
      }
      return;
    }
    case Way::x11: {
      const auto scanCode = evdevScanCode(keyCode);
      if (!scanCode || !x11_->grab(static_cast<std::uint8_t>(*scanCode + 8),
                                   x11Modifiers(modifiers), std::move(handler))) {
        throw GlobalHotKeyError(GlobalHotKeyError::Kind::taken);
      }
      return;
    }
    case Way::none:
      throw GlobalHotKeyError(GlobalHotKeyError::Kind::unavailable);
  }
}

void GlobalHotKey::unregister() noexcept {
  if (portal_) portal_->close();
  if (x11_) x11_->ungrab();
}

}  // namespace kivo
