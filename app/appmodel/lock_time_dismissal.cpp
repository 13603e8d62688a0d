#include "appmodel/lock_time_dismissal.h"

#include <QApplication>
#include <QDialog>

namespace kivo {

QList<QWidget*> endModalSessions(const QList<QWidget*>& windows, bool abortModal) {
  QList<QWidget*> putAway;
  const auto putAwayOnce = [&putAway](QWidget* widget) {
    if (!putAway.contains(widget)) putAway.append(widget);
  };
  if (abortModal) {
    // Every application-modal dialog, not only the topmost: one may sit under a window's sheet.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* modal = qobject_cast<QDialog*>(widget);
      if (modal == nullptr || !modal->isVisible()) continue;
      if (modal->windowModality() != Qt::ApplicationModal) continue;
      modal->reject();
      putAwayOnce(modal);
    }
  }
  for (QWidget* window : windows) {
    if (window == nullptr) continue;
    // A view deep inside the window may own the sheet, so every descendant dialog counts.
    const auto sheets = window->findChildren<QDialog*>();
    for (QDialog* sheet : sheets) {
      if (!sheet->isVisible()) continue;
      sheet->reject();
      sheet->hide();
      putAwayOnce(sheet);
    }
    if (window->windowType() == Qt::Tool && window->isVisible()) {
      window->hide();
      putAwayOnce(window);
    }
  }
  return putAway;
}

}  // namespace kivo
