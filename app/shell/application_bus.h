#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/app_identity.h"

namespace kivo {

// The links and files a launch was given: every argument but the program, the options and the
// value of --data-dir, in order.
std::vector<std::string> launchOpenItems(const std::vector<std::string>& arguments);
// A launch item as a URI: links as they are, file paths made absolute "file://" URIs.
std::string launchItemURI(const std::string& item);

// One running application per desktop session and identity: the first launch owns the name
// (org.freedesktop.Application on "com.saltfernstudio.kivonotes", or ".Dev" after it for the
// development identity); a later launch for the same library hands its links and files to it
// and ends. Each application also owns a name of its library (libraryServiceName), so that a
// launch reaches the application of its library whichever holds the first name, and a second
// process never opens a library that one already has open. Without a session bus every launch
// runs on its own, as before. Main thread only.
class ApplicationBus final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
 public:
  using OpenHandler = std::function<void(const std::vector<std::string>& uris)>;

  static QString serviceName(AppIdentity identity);
  static QString objectPath(AppIdentity identity);
  // The service name plus ".Library.L" and a digest of the library's standardized path.
  static QString libraryServiceName(AppIdentity identity, const std::filesystem::path& library);

  explicit ApplicationBus(AppIdentity identity = AppIdentity::current(),
                          QDBusConnection bus = QDBusConnection::sessionBus());
  ~ApplicationBus() override;

  // True when a running application of `library` took the items (none: it is only brought
  // forward); then this launch ends with status 0.
  bool handToRunningApplication(const std::vector<std::string>& items,
                                const std::filesystem::path& library);
  // Takes the name of `library` for this process before it opens the library; calls that
  // arrive before `serve` wait for it. False only when another process holds that name: the
  // library is open there. True without a bus.
  bool claimLibrary(const std::filesystem::path& library);
  // Takes the names for this process, which serves `library` (its library's name too, when
  // claimLibrary did not take it); false when there is no bus or another process holds the
  // first name.
  bool serve(const std::filesystem::path& library, OpenHandler open,
             std::function<void()> activate);
  bool isServing() const noexcept { return serving_; }

 public slots:
  // org.freedesktop.Application
  void Activate(const QVariantMap& platformData);
  void Open(const QStringList& uris, const QVariantMap& platformData);
  void ActivateAction(const QString& name, const QVariantList& parameter,
                      const QVariantMap& platformData);

 private:
  // Refuses a call from a launch for another library.
  bool acceptsCaller(const QVariantMap& platformData);
  bool registerObject();
  // Sends the launch to the application that owns `name`; false when none does or it refused.
  bool handTo(const QString& name, const std::vector<std::string>& items,
              const std::string& library);

  AppIdentity identity_;
  QDBusConnection bus_;
  std::string library_;
  OpenHandler open_;
  std::function<void()> activate_;
  bool serving_ = false;
  bool objectRegistered_ = false;
  QString libraryName_;               // the library's name, once this process holds it
  std::vector<std::string> waiting_;  // opened before serve()
};

}  // namespace kivo
