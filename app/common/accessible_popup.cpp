#include "common/accessible_popup.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QString>
#include <QWidget>
#include <set>

namespace kivo {
namespace {

// Compared by address only: the factory is asked about every object, the web engine's among
// them, which cannot be called into safely.
std::set<const QObject*>& dialogs() {
  static std::set<const QObject*> marked;
  return marked;
}

QAccessibleInterface* dialogFactory(const QString&, QObject* object) {
  if (!dialogs().contains(object)) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Dialog);
}

}  // namespace

void markAsAccessibleDialog(QWidget& popup, const QString& name) {
  // Qt forgets its factories with each application object; a second install is ignored.
  QAccessible::installFactory(dialogFactory);
  dialogs().insert(&popup);
  QObject::connect(&popup, &QObject::destroyed, [object = &popup] { dialogs().erase(object); });
  popup.setAccessibleName(name);
}

}  // namespace kivo
