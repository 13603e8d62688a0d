#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QStringList>

#include "app/a11y/accessibility_desktop.h"

namespace kivo::test {

// A program listening on the accessibility bus, as a screen reader does: it tells the
// registry which events it wants, so that the applications send them, and keeps the text each
// "object:text-changed" event carries.
class AccessibilityBusListener final : public QObject {
  Q_OBJECT
 public:
  AccessibilityBusListener() {
    bus_ = connectToAccessibilityBus("kivo-test-listener");
    if (!bus_.isConnected()) return;
    connected_ = bus_.connect(QString(), QString(), "org.a11y.atspi.Event.Object", "TextChanged",
                              this, SLOT(heard(QDBusMessage)));
    QDBusMessage registration =
        QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                       "org.a11y.atspi.Registry", "RegisterEvent");
    registration.setArguments({QString("object:text-changed"), QStringList(), QString()});
    registered_ =
        bus_.call(registration, QDBus::Block, 30'000).type() == QDBusMessage::ReplyMessage;
  }
  ~AccessibilityBusListener() override { QDBusConnection::disconnectFromBus("kivo-test-listener"); }

  bool ready() const { return connected_ && registered_; }
  // "insert <text>" or "delete <text>" for each event heard, in order.
  const QStringList& heardTexts() const { return texts_; }

 private slots:
  void heard(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    if (args.size() < 4) return;
    texts_ << args.at(0).toString() + " " + args.at(3).value<QDBusVariant>().variant().toString();
  }

 private:
  QDBusConnection bus_{QString()};
  bool connected_ = false;
  bool registered_ = false;
  QStringList texts_;
};

}  // namespace kivo::test
