#include "common/qt_application_activation.h"

#include <QGuiApplication>
#include <QPointer>
#include <memory>

namespace kivo {

bool QtApplicationActivation::isActive() const {
  return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

ObservationToken QtApplicationActivation::observe(bool active, std::function<void()> handler) {
  // A context object per observation: deleting it ends the connection.
  auto* context = new QObject(qApp);
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, context,
                   [active, handler = std::move(handler)](Qt::ApplicationState state) {
                     if ((state == Qt::ApplicationActive) == active) handler();
                   });
  return ObservationToken([context = QPointer<QObject>(context)] {
    if (context) delete context.data();
  });
}

ObservationToken QtApplicationActivation::observeResignActive(std::function<void()> handler) {
  return observe(false, std::move(handler));
}

ObservationToken QtApplicationActivation::observeBecomeActive(std::function<void()> handler) {
  return observe(true, std::move(handler));
}

}  // namespace kivo
