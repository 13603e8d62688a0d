#pragma once

class QKeyEvent;
class QWidget;

namespace kivo {

// The widget whose commands the menus act on: the focus widget, except that a menu bar opened
// from the keyboard takes the focus without taking the place of what had it.
QWidget* commandFocusWidget();
// The same within one window: its focus widget, or what had it before its menu bar.
QWidget* commandFocusWidget(const QWidget& window);

// Starts following the focus through the menu bars; called by every window before its menus
// can open, and ignored after the first call with the same application object.
void followCommandFocus();

// Shift+F10 asks for the focused item's menu, as the Menu key does; the window system turns only
// the Menu key into a menu request, so the views answer this one themselves.
bool asksForContextMenu(const QKeyEvent& event);

}  // namespace kivo
