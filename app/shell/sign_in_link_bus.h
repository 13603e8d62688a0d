#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_identity.h"

namespace kivo {

// A sign-in's link back to the library that asked, whichever library holds the application's
// own bus name: while a sign-in waits, its process also owns a name made from the sign-in's
// flow, and the launch that the browser starts with the link hands it to that name first.
class SignInLinkBus final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
 public:
  using Handler = std::function<void(const std::vector<std::string>& urls)>;

  // The name of a waiting sign-in: the application's, ".SignIn", and a digest of the flow.
  static QString serviceName(AppIdentity identity, std::string_view flowId);
  static QString objectPath();

  // Owns the flow's name until the answer goes; none without a session bus (then only the
  // application's own name takes links).
  static std::shared_ptr<void> await(const std::string& flowId, Handler handler,
                                     AppIdentity identity = AppIdentity::current(),
                                     QDBusConnection bus = QDBusConnection::sessionBus());
  // Hands every sign-in link among `items` to the library that waits for its flow; true when
  // all items were such links and each was taken.
  static bool handToWaitingLibrary(const std::vector<std::string>& items,
                                   AppIdentity identity = AppIdentity::current(),
                                   QDBusConnection bus = QDBusConnection::sessionBus());

  SignInLinkBus(QDBusConnection bus, QString name, Handler handler);
  ~SignInLinkBus() override;

 public slots:
  void Activate(const QVariantMap& platformData);
  void Open(const QStringList& uris, const QVariantMap& platformData);
  void ActivateAction(const QString& name, const QVariantList& parameter,
                      const QVariantMap& platformData);

 private:
  QDBusConnection bus_;
  QString name_;
  Handler handler_;
};

}  // namespace kivo
