#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QThread>
#include <mutex>
#include <string>
#include <vector>

#include "captureui/portal_global_shortcuts.h"

namespace kivo::test {

// The desktop portal's GlobalShortcuts interface on a bus of the test's own, answering on a
// thread of its own so that the client's blocking calls get their replies.
class FakeShortcutsPortal final : public QDBusVirtualObject {
 public:
  explicit FakeShortcutsPortal(const QString& address)
      : bus_(QDBusConnection::connectToBus(address, "fake-portal")) {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    // Registered before the move, so that what the bus attaches to it moves along.
    bus_.registerVirtualObject(PortalGlobalShortcuts::path, this, QDBusConnection::SubPath);
    thread_.start();
    moveToThread(&thread_);
    bus_.registerService(PortalGlobalShortcuts::service);
  }
  ~FakeShortcutsPortal() override {
    bus_.unregisterService(PortalGlobalShortcuts::service);
    bus_.unregisterObject(PortalGlobalShortcuts::path, QDBusConnection::UnregisterTree);
    thread_.quit();
    thread_.wait();
    QDBusConnection::disconnectFromBus("fake-portal");
  }

  // Answers BindShortcuts with this response code (0 bound, 1 cancelled) and, when bound,
  // with the shortcut or an empty list.
  void answerBindWith(uint response, bool includeShortcut) {
    std::lock_guard lock(mutex_);
    bindResponse_ = response;
    includeShortcut_ = includeShortcut;
  }
  std::vector<std::string> preferredTriggers() const {
    std::lock_guard lock(mutex_);
    return triggers_;
  }
  int closedSessions() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // The desktop saw the shortcut pressed.
  void activate(const QString& id = "capture") {
    QString session;
    {
      std::lock_guard lock(mutex_);
      session = session_;
    }
    QDBusMessage signal = QDBusMessage::createSignal(PortalGlobalShortcuts::path,
                                                     PortalGlobalShortcuts::interface, "Activated");
    signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1) << QVariantMap();
    bus_.send(signal);
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == "org.freedesktop.DBus.Properties" && member == "Get") {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
      return true;
    }
    if (message.interface() == "org.freedesktop.portal.Session" && member == "Close") {
      std::lock_guard lock(mutex_);
      ++closed_;
      connection.send(message.createReply());
      return true;
    }
    if (message.interface() != PortalGlobalShortcuts::interface) return false;
    QString sender = message.service().mid(1);
    sender.replace('.', '_');
    const auto requestPath = [&](const QVariantMap& options) {
      return QString("/org/freedesktop/portal/desktop/request/%1/%2")
          .arg(sender, options.value("handle_token").toString());
    };
    if (member == "CreateSession") {
      const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(0));
      const QString request = requestPath(options);
      const QString session = QString("/org/freedesktop/portal/desktop/session/%1/%2")
                                  .arg(sender, options.value("session_handle_token").toString());
      {
        std::lock_guard lock(mutex_);
        session_ = session;
      }
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
      respond(connection, request, 0, {{"session_handle", session}});
      return true;
    }
    if (member == "BindShortcuts") {
      const QList<QVariant> arguments = message.arguments();
      QList<PortalShortcut> shortcuts;
      arguments.value(1).value<QDBusArgument>() >> shortcuts;
      const QVariantMap options = qdbus_cast<QVariantMap>(arguments.value(3));
      const QString request = requestPath(options);
      uint response = 0;
      bool include = true;
      {
        std::lock_guard lock(mutex_);
        for (const PortalShortcut& shortcut : shortcuts)
          triggers_.push_back(
              shortcut.properties.value("preferred_trigger").toString().toStdString());
        response = bindResponse_;
        include = includeShortcut_;
      }
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
      QList<PortalShortcut> bound;
      if (include)
        for (const PortalShortcut& shortcut : shortcuts)
          bound.push_back({shortcut.id,
                           {{"description", shortcut.properties.value("description")},
                            {"trigger_description", QString("Ctrl+Alt+Super+N")}}});
      respond(connection, request, response, {{"shortcuts", QVariant::fromValue(bound)}});
      return true;
    }
    return false;
  }

 private:
  static void respond(const QDBusConnection& connection, const QString& request, uint response,
                      const QVariantMap& results) {
    QDBusMessage signal =
        QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
    signal << response << results;
    connection.send(signal);
  }

  QDBusConnection bus_;
  QThread thread_;
  mutable std::mutex mutex_;
  QString session_;
  std::vector<std::string> triggers_;
  uint bindResponse_ = 0;
  bool includeShortcut_ = true;
  int closed_ = 0;
};

}  // namespace kivo::test
