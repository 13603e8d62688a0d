#pragma once

class QWidget;
class QWindow;

namespace kivo {

// Shows the window in front of the others and asks the window system to activate it. On X11 the
// answer comes later: until then the focus window is still the one before, and
// AppModel::activate asks for this window again rather than for that one.
void bringToFront(QWidget* window);

// The window brought to front last, until a window of this application becomes the focus window
// (the request was answered, or the user went elsewhere meanwhile); null after that.
QWindow* windowAskedToActivate();
void forgetActivationRequest();

}  // namespace kivo
