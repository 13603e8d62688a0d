#include "shell/sign_in_link_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "crypto/digest.h"
#include "foundation/log.h"
#include "shell/app_delegate.h"
#include "shell/application_bus.h"
#include "syncui/web_authentication.h"

namespace kivo {

namespace {

const Log& linkBusLog() { return Log::of("app"); }
constexpr int kCallTimeoutMs = 10'000;

}  // namespace

QString SignInLinkBus::serviceName(AppIdentity identity, std::string_view flowId) {
  // A bus name's elements may not begin with a digit; the digest keeps the flow itself (which
  // the link pairs with a one-time code) off the bus.
  return ApplicationBus::serviceName(identity) + ".SignIn.f" +
         QString::fromStdString(sha256Hex(flowId).substr(0, 32));
}

QString SignInLinkBus::objectPath() { return QStringLiteral("/SignIn"); }

SignInLinkBus::SignInLinkBus(QDBusConnection bus, QString name, Handler handler)
    : bus_(std::move(bus)), name_(std::move(name)), handler_(std::move(handler)) {}

SignInLinkBus::~SignInLinkBus() {
  bus_.unregisterService(name_);
  bus_.unregisterObject(objectPath());
}

std::shared_ptr<void> SignInLinkBus::await(const std::string& flowId, Handler handler,
                                           AppIdentity identity, QDBusConnection bus) {
  if (!bus.isConnected()) return nullptr;
  const QString name = serviceName(identity, flowId);
  auto receiver = std::make_shared<SignInLinkBus>(bus, name, std::move(handler));
  if (!bus.registerObject(objectPath(), receiver.get(), QDBusConnection::ExportAllSlots) ||
      !bus.registerService(name)) {
    linkBusLog().notice("the sign-in's own bus name was not taken; its link comes the usual way");
    return nullptr;
  }
  return receiver;
}

bool SignInLinkBus::handToWaitingLibrary(const std::vector<std::string>& items,
                                         AppIdentity identity, QDBusConnection bus) {
  if (items.empty() || !bus.isConnected() || !bus.interface()) return false;
  for (const std::string& item : items) {
    if (!isSignInCallback(item)) return false;
  }
  for (const std::string& item : items) {
    const std::optional<std::string> flow = WebAuthentication::queryValue(item, "flow");
    if (!flow) return false;
    const QString name = serviceName(identity, *flow);
    if (!bus.interface()->isServiceRegistered(name).value()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(name, objectPath(),
                                                       "org.freedesktop.Application", "Open");
    call << QStringList{QString::fromStdString(item)} << QVariantMap{};
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return false;
  }
  linkBusLog().notice("handed the sign-in link to the library that waits for it");
  return true;
}

void SignInLinkBus::Activate(const QVariantMap&) {}

void SignInLinkBus::Open(const QStringList& uris, const QVariantMap&) {
  std::vector<std::string> urls;
  for (const QString& uri : uris) {
    if (isSignInCallback(uri.toStdString())) urls.push_back(uri.toStdString());
  }
  if (!urls.empty() && handler_) handler_(urls);
}

void SignInLinkBus::ActivateAction(const QString&, const QVariantList&, const QVariantMap&) {}

}  // namespace kivo
