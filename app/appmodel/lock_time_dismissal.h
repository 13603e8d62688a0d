#pragma once

#include <QList>
#include <QWidget>

namespace kivo {

// Puts away what would show over a lock: with `abortModal`, rejects every visible
// application-modal dialog; then, for each window, rejects the dialogs shown as its sheets (the
// visible dialogs owned by it or by any widget inside it) and hides it when it is a visible tool
// window. Answers what it put away.
QList<QWidget*> endModalSessions(const QList<QWidget*>& windows, bool abortModal);

}  // namespace kivo
