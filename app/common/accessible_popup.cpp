#include "common/accessible_popup.h"

#include <QAccessible>
#include <QAccessibleApplication>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace kivo {
namespace {

// In the order they were made. Looked up by address only: the factory is asked about every
// object, the web engine's among them, which cannot be called into safely.
std::vector<QWidget*>& dialogs() {
  static std::vector<QWidget*> marked;
  return marked;
}

bool isDialog(const QObject* object) {
  const std::vector<QWidget*>& all = dialogs();
  return std::find(all.begin(), all.end(), object) != all.end();
}

std::vector<QWidget*> shownDialogs() {
  std::vector<QWidget*> shown;
  for (QWidget* dialog : dialogs())
    if (dialog->isVisible()) shown.push_back(dialog);
  return shown;
}

// The application with its shown popups after its windows.
class ApplicationElement : public QAccessibleApplication {
 public:
  int childCount() const override {
    return QAccessibleApplication::childCount() + int(shownDialogs().size());
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const int window = QAccessibleApplication::indexOfChild(child);
    if (window >= 0 || child == nullptr) return window;
    const std::vector<QWidget*> shown = shownDialogs();
    const auto at = std::find(shown.begin(), shown.end(), child->object());
    if (at == shown.end()) return -1;
    return QAccessibleApplication::childCount() + int(at - shown.begin());
  }
  QAccessibleInterface* child(int index) const override {
    const int windows = QAccessibleApplication::childCount();
    if (index < windows) return QAccessibleApplication::child(index);
    const std::vector<QWidget*> shown = shownDialogs();
    const auto at = std::size_t(index - windows);
    return at < shown.size() ? QAccessible::queryAccessibleInterface(shown[at]) : nullptr;
  }
};

// A popup's parent is the application, as a window's is, so that the way up from its
// controls matches the way down.
class DialogElement : public QAccessibleWidget {
 public:
  explicit DialogElement(QWidget* popup) : QAccessibleWidget(popup, QAccessible::Dialog) {}
  QAccessibleInterface* parent() const override {
    return QAccessible::queryAccessibleInterface(QCoreApplication::instance());
  }
};

QAccessibleInterface* elementFactory(const QString&, QObject* object) {
  if (object != nullptr && object == QCoreApplication::instance()) return new ApplicationElement;
  if (!isDialog(object)) return nullptr;
  return new DialogElement(static_cast<QWidget*>(object));
}

// Tells a screen reader holding the application's children that they changed.
class ShownWatcher : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) &&
        !QCoreApplication::closingDown()) {
      if (QObject* application = QCoreApplication::instance()) {
        QAccessibleEvent changed(application, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&changed);
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

// The application's element may have been made before the factory was installed, by a screen
// reader asking for the tree: it is made again, with the popups. Its path on the bus is fixed,
// so nobody keeps the old one.
void useApplicationElement() {
  QObject* application = QCoreApplication::instance();
  if (application == nullptr) return;
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(application);
  if (element != nullptr && dynamic_cast<ApplicationElement*>(element) == nullptr)
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(element));
}

}  // namespace

void markAsAccessibleDialog(QWidget& popup, const QString& name) {
  // Qt forgets its factories with each application object; a second install is ignored.
  QAccessible::installFactory(elementFactory);
  useApplicationElement();
  dialogs().push_back(&popup);
  QObject::connect(&popup, &QObject::destroyed, [object = &popup] {
    std::vector<QWidget*>& all = dialogs();
    all.erase(std::remove(all.begin(), all.end(), object), all.end());
  });
  popup.installEventFilter(new ShownWatcher(&popup));
  popup.setAccessibleName(name);
}

}  // namespace kivo
