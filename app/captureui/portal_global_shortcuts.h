#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <string>

namespace kivo {

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
  QString id;
  QVariantMap properties;
};
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);

// The desktop portal's GlobalShortcuts interface: one session holding the one shortcut
// "capture". Main thread only; a request waits for the portal's answer in a local event loop.
class PortalGlobalShortcuts final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* service = "org.freedesktop.portal.Desktop";
  static constexpr const char* path = "/org/freedesktop/portal/desktop";
  static constexpr const char* interface = "org.freedesktop.portal.GlobalShortcuts";

  // Whether the bus has a portal that implements the interface.
  static bool offered(const QDBusConnection& bus);
  explicit PortalGlobalShortcuts(QDBusConnection bus);
  ~PortalGlobalShortcuts() override;

  // A new session binding "capture" with the preferred trigger; false when the portal refused
  // or left it unbound.
  bool bind(const std::string& trigger, std::function<void()> onPress);
  void close() noexcept;

 private slots:
  void requestAnswered(uint response, const QVariantMap& results);
  // Activated (o session, s shortcut, t timestamp, a{sv} options).
  void activated(const QDBusMessage& message);

 private:
  // Calls a portal method that answers through a Request object; none when the call failed,
  // the user or the portal cancelled, or no answer came.
  std::optional<QVariantMap> request(const QString& method, QVariantList arguments,
                                     const QString& token);

  QDBusConnection bus_;
  QString session_;
  std::function<void()> onPress_;
  std::optional<std::pair<uint, QVariantMap>> answer_;
  std::function<void()> answered_;
  int tokens_ = 0;
};

}  // namespace kivo

Q_DECLARE_METATYPE(kivo::PortalShortcut)
