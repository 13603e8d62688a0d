/*
 * Remembers the widget that had the keyboard before a menu bar took it, so that a command chosen
 * from the bar still finds its target. The lookups read state that followCommandFocus keeps up to
 * date; until that has run, they return the plain focus widget.
 */
#include "common/keyboard_focus.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPointer>

namespace kivo {

namespace {

struct CommandFocus {
  QPointer<QApplication> application;
  // What had the keyboard when a menu bar took it, while that bar still has it.
  QPointer<QWidget> beforeBar;
};

CommandFocus& state() {
  static CommandFocus focus;
  return focus;
}

}  // namespace

void followCommandFocus() {
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  // A repeated call for the same application would otherwise connect the handler twice.
  if (application == nullptr || state().application == application) return;
  state().application = application;
  state().beforeBar = nullptr;
  QObject::connect(application, &QApplication::focusChanged, application,
                   [](QWidget* old, QWidget* now) {
                     // A move from one bar to another keeps the remembered widget; a move to
                     // anything else, or to nothing, clears it.
                     if (qobject_cast<QMenuBar*>(now) == nullptr)
                       state().beforeBar = nullptr;
                     else if (old != nullptr && qobject_cast<QMenuBar*>(old) == nullptr)
                       state().beforeBar = old;
                   });
}

QWidget* commandFocusWidget() {
  QWidget* focused = QApplication::focusWidget();
  if (qobject_cast<QMenuBar*>(focused) != nullptr && state().beforeBar &&
      state().beforeBar->window() == focused->window())
    return state().beforeBar.data();
  return focused;
}

QWidget* commandFocusWidget(const QWidget& window) {
  QWidget* focused = window.focusWidget();
  if (qobject_cast<QMenuBar*>(focused) == nullptr) return focused;
  QWidget* before = state().beforeBar.data();
  return before != nullptr && before->window() == &window ? before : focused;
}

bool asksForContextMenu(const QKeyEvent& event) {
  // Other flags, such as the keypad's, are masked out first, so they do not spoil the match, while
  // Ctrl+Shift+F10 still fails it.
  const Qt::KeyboardModifiers modifiers =
      event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  return event.key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier;
}

}  // namespace kivo
