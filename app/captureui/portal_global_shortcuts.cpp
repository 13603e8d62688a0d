#include "captureui/portal_global_shortcuts.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QEventLoop>
#include <QTimer>

namespace kivo {

namespace {

constexpr const char* kShortcutId = "capture";
// Binding may wait for the user to confirm in the desktop's own dialog.
constexpr int kAnswerTimeoutMs = 30'000;

void registerTypes() {
  static const bool once = [] {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    return true;
  }();
  (void)once;
}

}  // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
  argument.beginStructure();
  argument << shortcut.id << shortcut.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
  argument.beginStructure();
  argument >> shortcut.id >> shortcut.properties;
  argument.endStructure();
  return argument;
}

bool PortalGlobalShortcuts::offered(const QDBusConnection& bus) {
  if (!bus.isConnected()) return false;
  QDBusMessage get =
      QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
  get << QString(interface) << QString("version");
  const QDBusMessage reply = bus.call(get, QDBus::Block, 3000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

PortalGlobalShortcuts::PortalGlobalShortcuts(QDBusConnection bus) : bus_(std::move(bus)) {
  registerTypes();
  bus_.connect(service, path, interface, "Activated", this, SLOT(activated(QDBusMessage)));
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
  close();
  bus_.disconnect(service, path, interface, "Activated", this, SLOT(activated(QDBusMessage)));
}

std::optional<QVariantMap> PortalGlobalShortcuts::request(const QString& method,
                                                          QVariantList arguments,
                                                          const QString& token) {
  // The portal names the request after our unique name and the token; listening before the
  // call means an answer sent right after the reply is not missed.
  QString sender = bus_.baseService().mid(1);
  sender.replace('.', '_');
  QString requestPath = QString("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
  const char* slot = SLOT(requestAnswered(uint, QVariantMap));
  answer_.reset();
  bus_.connect(service, requestPath, "org.freedesktop.portal.Request", "Response", this, slot);
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
  call.setArguments(arguments);
  const QDBusMessage reply = bus_.call(call, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    bus_.disconnect(service, requestPath, "org.freedesktop.portal.Request", "Response", this, slot);
    return std::nullopt;
  }
  const QString given = reply.arguments().value(0).value<QDBusObjectPath>().path();
  if (!given.isEmpty() && given != requestPath) {
    // An older portal that ignores the token.
    bus_.disconnect(service, requestPath, "org.freedesktop.portal.Request", "Response", this, slot);
    requestPath = given;
    bus_.connect(service, requestPath, "org.freedesktop.portal.Request", "Response", this, slot);
  }
  if (!answer_) {
    QEventLoop loop;
    answered_ = [&loop] { loop.quit(); };
    QTimer::singleShot(kAnswerTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    answered_ = nullptr;
  }
  bus_.disconnect(service, requestPath, "org.freedesktop.portal.Request", "Response", this, slot);
  if (!answer_ || answer_->first != 0) return std::nullopt;
  return answer_->second;
}

void PortalGlobalShortcuts::requestAnswered(uint response, const QVariantMap& results) {
  answer_ = std::make_pair(response, results);
  if (answered_) answered_();
}

bool PortalGlobalShortcuts::bind(const std::string& trigger, std::function<void()> onPress) {
  close();
  const QString token = QString("kivonotes%1_%2").arg(::getpid()).arg(++tokens_);
  const auto created =
      request("CreateSession",
              {QVariantMap{{"handle_token", token}, {"session_handle_token", token + "s"}}}, token);
  if (!created) return false;
  const QVariant handle = created->value("session_handle");
  session_ =
      handle.canConvert<QDBusObjectPath>() && !handle.value<QDBusObjectPath>().path().isEmpty()
          ? handle.value<QDBusObjectPath>().path()
          : handle.toString();
  if (session_.isEmpty()) return false;

  const QList<PortalShortcut> shortcuts{{kShortcutId,
                                         {{"description", QString("Capture Thought")},
                                          {"preferred_trigger", QString::fromStdString(trigger)}}}};
  const QString bindToken = token + "b";
  const auto bound =
      request("BindShortcuts",
              {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts),
               QString(), QVariantMap{{"handle_token", bindToken}}},
              bindToken);
  bool ours = false;
  if (bound) {
    QList<PortalShortcut> given;
    const QVariant list = bound->value("shortcuts");
    if (list.canConvert<QDBusArgument>()) list.value<QDBusArgument>() >> given;
    for (const PortalShortcut& shortcut : given) ours = ours || shortcut.id == kShortcutId;
  }
  if (!ours) {
    close();
    return false;
  }
  onPress_ = std::move(onPress);
  return true;
}

void PortalGlobalShortcuts::close() noexcept {
  onPress_ = nullptr;
  if (session_.isEmpty()) return;
  bus_.asyncCall(
      QDBusMessage::createMethodCall(service, session_, "org.freedesktop.portal.Session", "Close"));
  session_.clear();
}

void PortalGlobalShortcuts::activated(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  const QString session = arguments.value(0).value<QDBusObjectPath>().path();
  if (session != session_ || arguments.value(1).toString() != kShortcutId || !onPress_) return;
  QTimer::singleShot(0, this, [this] {
    if (onPress_) {
      const std::function<void()> run = onPress_;
      run();
    }
  });
}

}  // namespace kivo
