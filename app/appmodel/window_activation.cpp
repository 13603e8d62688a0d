/*
 * Shows and raises windows, and remembers the native window last asked to activate until the
 * request is forgotten or that window is destroyed.
 */
#include "appmodel/window_activation.h"

#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace kivo {

namespace {

// Main thread only, as windows are.
QPointer<QWindow>& askedToActivate() {
  // Never deleted, so it stays usable while the program shuts down. The QPointer turns null by
  // itself when the window is destroyed.
  static auto* asked = new QPointer<QWindow>;
  return *asked;
}

}  // namespace

void bringToFront(QWidget* window) {
  if (window == nullptr) return;
  window->show();
  window->raise();
  window->activateWindow();
  // Read after show, which creates the native window if there was none; for a child widget it is
  // the handle of its top-level window.
  if (QWindow* handle = window->window()->windowHandle()) askedToActivate() = handle;
}

QWindow* windowAskedToActivate() { return askedToActivate().data(); }

void forgetActivationRequest() { askedToActivate().clear(); }

}  // namespace kivo
