/*
 * Puts away the dialogs and tool windows that belong to the given windows and returns each of them
 * once. An application-modal dialog goes first if asked for, then the visible dialogs directly
 * under each window, then the window itself if it is a visible tool window.
 */
#include "qt/lock_time_dismissal.h"

#include <QApplication>
#include <QDialog>

namespace kivo {

QList<QWidget*> endModalSessions(const QList<QWidget*>& windows, bool abortModal) {
  QList<QWidget*> putAway;
  if (abortModal) {
    auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (modal != nullptr && modal->windowModality() == Qt::ApplicationModal) {
      modal->reject();
      putAway.append(modal);
    }
  }
  for (QWidget* window : windows) {
    if (window == nullptr) continue;
    const auto sheets = window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly);
    for (QDialog* sheet : sheets) {
      if (!sheet->isVisible()) continue;
      sheet->reject();
      // reject() is virtual and a dialog may refuse it; hiding takes it off the screen either way.
      sheet->hide();
      if (!putAway.contains(sheet)) putAway.append(sheet);
    }
    if (window->windowType() == Qt::Tool && window->isVisible()) {
      window->hide();
      if (!putAway.contains(window)) putAway.append(window);
    }
  }
  return putAway;
}

}  // namespace kivo
