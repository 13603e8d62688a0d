/*
 * Passes a launch's links and files over the session bus to an application already running, and
 * receives them at the other end. The sending side looks for a name derived from the library
 * first, then the name shared by the identity, and sends its library path along so that the
 * receiver can refuse a mismatch. The receiving side may claim the library name before its
 * handlers exist; items arriving in that gap wait until serve() installs the handlers and drains
 * them.
 */
#include "shell/application_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <QUrl>
#include <system_error>
#include <utility>

#include "crypto/digest.h"
#include "foundation/app_paths.h"
#include "foundation/log.h"

namespace kivo {

namespace {

const Log& appLog() { return Log::of("app"); }

constexpr const char* kInterface = "org.freedesktop.Application";
// The library the handing launch would open; a running application of another library refuses.
constexpr const char* kLibraryKey = "kivonotes-library";
constexpr int kCallTimeoutMs = 10'000;

// Both the refusal check and the bus name depend on this exact string, so sender and receiver must
// normalise alike. weakly_canonical accepts a path whose last parts do not exist yet; if it fails,
// the path is only tidied textually, "/a/x/../b" becoming "/a/b".
std::string comparableLibrary(const std::filesystem::path& library) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(library, error);
  return (error ? library : canonical).lexically_normal().string();
}

bool hasScheme(const std::string& item) {
  const std::size_t colon = item.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = item[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> launchOpenItems(const std::vector<std::string>& arguments) {
  const std::string dataDirectory(AppPaths::dataDirectoryArgument);
  std::vector<std::string> items;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == dataDirectory) {
      // Steps over the option's value, which would otherwise be taken for a file to open.
      ++i;
      continue;
    }
    if (argument.starts_with("-")) continue;
    items.push_back(argument);
  }
  return items;
}

std::string launchItemURI(const std::string& item) {
  if (hasScheme(item)) return item;
  // A relative path is resolved here because the receiving process may have a different working
  // directory.
  return QUrl::fromLocalFile(QFileInfo(QString::fromStdString(item)).absoluteFilePath())
      .toString()
      .toStdString();
}

QString ApplicationBus::serviceName(AppIdentity identity) {
  const QString base = QString::fromUtf8(AppIdentity::kProductionBundleIdentifier.data(),
                                         AppIdentity::kProductionBundleIdentifier.size());
  return identity == AppIdentity::dev ? base + ".Dev" : base;
}

QString ApplicationBus::objectPath(AppIdentity identity) {
  return "/" + serviceName(identity).replace('.', '/');
}

// Hashing the normalised path gives different spellings of one directory the same name, and 32 hex
// digits keep its length fixed.
QString ApplicationBus::libraryServiceName(AppIdentity identity,
                                           const std::filesystem::path& library) {
  // A bus name's elements may not begin with a digit, nor hold a path's characters.
  return serviceName(identity) + ".Library.L" +
         QString::fromStdString(sha256Hex(comparableLibrary(library)).substr(0, 32));
}

ApplicationBus::ApplicationBus(AppIdentity identity, QDBusConnection bus)
    : identity_(identity), bus_(std::move(bus)) {}

ApplicationBus::~ApplicationBus() {
  // Names go before the object, so no caller finds a name with nothing behind it. Each is released
  // only if this instance obtained it.
  if (!libraryName_.isEmpty()) bus_.unregisterService(libraryName_);
  if (serving_) bus_.unregisterService(serviceName(identity_));
  if (objectRegistered_) bus_.unregisterObject(objectPath(identity_));
}

bool ApplicationBus::handToRunningApplication(const std::vector<std::string>& items,
                                              const std::filesystem::path& library) {
  if (!bus_.isConnected() || !bus_.interface()) return false;
  const std::string comparable = comparableLibrary(library);
  // The application of this library first, wherever the first name is.
  return handTo(libraryServiceName(identity_, library), items, comparable) ||
         handTo(serviceName(identity_), items, comparable);
}

bool ApplicationBus::handTo(const QString& name, const std::vector<std::string>& items,
                            const std::string& library) {
  // A call to an unowned name could make the bus try to start a service. A failed query yields
  // false here too.
  if (!bus_.interface()->isServiceRegistered(name).value()) return false;
  QVariantMap platformData{{kLibraryKey, QString::fromStdString(library)}};
  QDBusMessage call;
  if (items.empty()) {
    call = QDBusMessage::createMethodCall(name, objectPath(identity_), kInterface, "Activate");
    call << platformData;
  } else {
    QStringList uris;
    for (const auto& item : items) uris << QString::fromStdString(launchItemURI(item));
    call = QDBusMessage::createMethodCall(name, objectPath(identity_), kInterface, "Open");
    call << uris << platformData;
  }
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
  // A refusal for another library arrives as an error reply, which lets the caller try the next
  // name.
  if (reply.type() != QDBusMessage::ReplyMessage) {
    appLog().notice("the running application did not take this launch: " +
                    reply.errorMessage().toStdString());
    return false;
  }
  appLog().notice("handed this launch to the running application");
  return true;
}

bool ApplicationBus::registerObject() {
  if (objectRegistered_) return true;
  objectRegistered_ =
      bus_.registerObject(objectPath(identity_), this, QDBusConnection::ExportAllSlots);
  return objectRegistered_;
}

bool ApplicationBus::claimLibrary(const std::filesystem::path& library) {
  if (!libraryName_.isEmpty()) return true;
  // Without a bus nobody can be asked, so the claim counts as granted; false is kept for a name
  // that could not be registered. The object is registered before the name so that early calls
  // find it.
  if (!bus_.isConnected() || !registerObject()) return true;
  library_ = comparableLibrary(library);
  const QString name = libraryServiceName(identity_, library);
  if (!bus_.registerService(name)) {
    appLog().notice("another Kivo Notes has this library open");
    return false;
  }
  libraryName_ = name;
  return true;
}

bool ApplicationBus::serve(const std::filesystem::path& library, OpenHandler open,
                           std::function<void()> activate) {
  if (serving_) return true;
  if (!bus_.isConnected()) return false;
  library_ = comparableLibrary(library);
  open_ = std::move(open);
  activate_ = std::move(activate);
  if (!registerObject()) return false;
  claimLibrary(library);
  // The queue is emptied before the handler runs, and delivery does not depend on getting the
  // shared name below.
  if (!waiting_.empty() && open_) open_(std::exchange(waiting_, {}));
  if (!bus_.registerService(serviceName(identity_))) {
    appLog().notice("another Kivo Notes holds the session bus name; later launches stay apart");
    return false;
  }
  serving_ = true;
  return true;
}

bool ApplicationBus::acceptsCaller(const QVariantMap& platformData) {
  const auto library = platformData.find(kLibraryKey);
  // A desktop's own launcher names no library: it means the default one, which is ours or not.
  if (library == platformData.end() || library->toString().toStdString() == library_) return true;
  // A direct C++ call has no bus message to answer.
  if (calledFromDBus()) {
    sendErrorReply(QDBusError::InvalidArgs, "This Kivo Notes serves another library");
  }
  return false;
}

void ApplicationBus::Activate(const QVariantMap& platformData) {
  if (!acceptsCaller(platformData)) return;
  if (activate_) activate_();
}

void ApplicationBus::Open(const QStringList& uris, const QVariantMap& platformData) {
  if (!acceptsCaller(platformData)) return;
  std::vector<std::string> items;
  for (const QString& uri : uris) items.push_back(uri.toStdString());
  if (!open_) {
    // The library is still opening: serve() delivers them.
    waiting_.insert(waiting_.end(), items.begin(), items.end());
    // Returning normally sends a success reply, so the other launch regards its items as taken
    // while they are still queued.
    return;
  }
  open_(items);
  if (activate_) activate_();
}

void ApplicationBus::ActivateAction(const QString&, const QVariantList&, const QVariantMap&) {
  if (calledFromDBus()) sendErrorReply(QDBusError::NotSupported, "No actions");
}

}  // namespace kivo
