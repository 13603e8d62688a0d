/*
 * Asks the X server through its screen saver extension how long input has been idle, and gives no
 * value as soon as a step fails.
 */
#include "applock/x11_idle.h"

#include <QGuiApplication>

// Xlib's macros (None, Bool, Status) clash with Qt's names: kept to this file.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kivo {

std::optional<double> x11IdleSeconds() {
  auto* x11 =
      qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 != nullptr ? x11->display() : nullptr;
  if (display == nullptr) return std::nullopt;
  int eventBase = 0;
  int errorBase = 0;
  if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return std::nullopt;
  std::optional<double> seconds;
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0) {
    // The extension counts in milliseconds: an idle of 2500 becomes 2.5 seconds.
    seconds = static_cast<double>(info->idle) / 1000.0;
  }
  // Reached whether or not the query succeeded, so the info is freed either way.
  XFree(info);
  return seconds;
}

}  // namespace kivo
