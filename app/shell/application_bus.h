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
// and ends. Without a session bus every launch runs on its own, as before. Main thread only.
class ApplicationBus final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
 public:
  using OpenHandler = std::function<void(const std::vector<std::string>& uris)>;

  static QString serviceName(AppIdentity identity);
  static QString objectPath(AppIdentity identity);

  explicit ApplicationBus(AppIdentity identity = AppIdentity::current(),
                          QDBusConnection bus = QDBusConnection::sessionBus());
  ~ApplicationBus() override;

  // True when a running application of `library` took the items (none: it is only brought
  // forward); then this launch ends with status 0.
  bool handToRunningApplication(const std::vector<std::string>& items,
                                const std::filesystem::path& library);
  // Takes the name for this process, which serves `library`; false when there is no bus or
  // another process holds the name.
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

  AppIdentity identity_;
  QDBusConnection bus_;
  std::string library_;
  OpenHandler open_;
  std::function<void()> activate_;
  bool serving_ = false;
};

}  // namespace kivo
