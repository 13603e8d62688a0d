#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

// What a screen reader needs below Qt: an X server (Qt's accessibility bridge lives in its X11
// platform only), a session bus of the test's own and the accessibility bus launcher on it.
// Every helper ends with the test process, also when it aborts. `ready()` is false when any of
// them is missing or did not start.
class AccessibilityDesktop {
 public:
  AccessibilityDesktop() {
    const std::string display = startReporting(
        {"Xvfb", "-displayfd", "", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    if (display.empty()) return;
    const std::string bus =
        startReporting({"dbus-daemon", "--session", "--nofork", "--print-address="});
    if (bus.empty()) return;
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    ::setenv("KIVO_TEST_QPA_PLATFORM", "xcb", 1);
    const char* launcher = "/usr/libexec/at-spi-bus-launcher";
    if (::access(launcher, X_OK) != 0) return;
    ready_ = start({launcher}, -1) > 0;
  }
  ~AccessibilityDesktop() {
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
      ::kill(*pid, SIGTERM);
      ::waitpid(*pid, nullptr, 0);
    }
  }
  AccessibilityDesktop(const AccessibilityDesktop&) = delete;
  AccessibilityDesktop& operator=(const AccessibilityDesktop&) = delete;

  bool ready() const { return ready_; }

 private:
  // Starts the program, ended when this process ends; an empty argument, or one ending in "=",
  // gets the number of the descriptor `reportFd` the program writes its answer to.
  pid_t start(std::vector<std::string> args, int reportFd) {
    for (std::string& arg : args)
      if (reportFd >= 0 && (arg.empty() || arg.back() == '=')) arg += std::to_string(reportFd);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // Starts the program and reads the line it reports on descriptor 3.
  std::string startReporting(std::initializer_list<const char*> args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    // The child's end is descriptor 3 in the child, kept open across exec.
    const int saved = ::dup(3);
    ::dup2(fds[1], 3);
    std::vector<std::string> list(args.begin(), args.end());
    const pid_t pid = start(list, 3);
    if (saved >= 0) {
      ::dup2(saved, 3);
      ::close(saved);
    } else {
      ::close(3);
    }
    ::close(fds[1]);
    std::string line;
    pollfd wait{fds[0], POLLIN, 0};
    char c;
    while (pid > 0 && ::poll(&wait, 1, 10'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
      line += c;
    ::close(fds[0]);
    return line;
  }

  std::vector<pid_t> pids_;
  bool ready_ = false;
};

// The accessibility events Qt sends while it is installed, as a screen reader would get them.
class AccessibilityEvents {
 public:
  struct Event {
    QAccessible::Event type;
    QPointer<QObject> object;
    int child = -1;
    // The element the event is about, its parent's object and its name when it came.
    QAccessible::Id id = 0;
    QPointer<QObject> parentObject;
    QString name;
  };

  AccessibilityEvents() {
    current() = this;
    QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
      if (current() == nullptr) return;
      Event seen{event->type(), event->object(), event->child(), 0, nullptr, {}};
      if (QAccessibleInterface* about = event->accessibleInterface()) {
        seen.id = QAccessible::uniqueId(about);
        if (QAccessibleInterface* parent = about->parent()) seen.parentObject = parent->object();
        seen.name = about->text(QAccessible::Name);
      }
      current()->events_.push_back(std::move(seen));
    });
  }
  ~AccessibilityEvents() {
    QAccessible::installUpdateHandler(nullptr);
    current() = nullptr;
  }

  void clear() { events_.clear(); }
  const std::vector<Event>& events() const { return events_; }
  std::vector<Event> of(QAccessible::Event type) const {
    std::vector<Event> found;
    for (const Event& event : events_)
      if (event.type == type) found.push_back(event);
    return found;
  }

 private:
  static AccessibilityEvents*& current() {
    static AccessibilityEvents* events = nullptr;
    return events;
  }
  std::vector<Event> events_;
};

// A connection of this process to the accessibility bus that the session bus names; not
// connected when there is none.
inline QDBusConnection connectToAccessibilityBus(const QString& name) {
  const QDBusMessage address = QDBusConnection::sessionBus().call(
      QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"),
      QDBus::Block, 30'000);
  if (address.type() != QDBusMessage::ReplyMessage) return QDBusConnection(QString());
  return QDBusConnection::connectToBus(address.arguments().value(0).toString(), name);
}

// The application's accessible tree read over the accessibility bus, as a screen reader reads
// it. This process answers the calls itself, from its event loop, which runs while a call waits.
class AccessibilityBusReader {
 public:
  AccessibilityBusReader() {
    bus_ = connectToAccessibilityBus("kivo-test-screen-reader");
    if (!bus_.isConnected() || bus_.interface() == nullptr) return;
    // Qt's bridge is this process's other connection to the bus.
    for (const QString& name : bus_.interface()->registeredServiceNames().value())
      if (name.startsWith(':') && name != bus_.baseService() &&
          bus_.interface()->servicePid(name).value() == uint(::getpid()))
        application_ = name;
  }
  ~AccessibilityBusReader() { QDBusConnection::disconnectFromBus("kivo-test-screen-reader"); }
  AccessibilityBusReader(const AccessibilityBusReader&) = delete;
  AccessibilityBusReader& operator=(const AccessibilityBusReader&) = delete;

  bool ready() const { return !application_.isEmpty(); }

  // "role name" of each child of the application, or nothing when a call failed.
  std::optional<QStringList> windows() {
    const std::optional<QDBusMessage> reply = call(kRoot, kAccessible, "GetChildren", {});
    if (!reply || reply->arguments().isEmpty()) return std::nullopt;
    std::vector<QString> paths;
    const QDBusArgument list = reply->arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      QString service;
      QDBusObjectPath path;
      list.beginStructure();
      list >> service >> path;
      list.endStructure();
      paths.push_back(path.path());
    }
    list.endArray();
    QStringList found;
    for (const QString& path : paths) {
      const std::optional<QDBusMessage> role = call(path, kAccessible, "GetRoleName", {});
      const std::optional<QDBusMessage> name =
          call(path, "org.freedesktop.DBus.Properties", "Get", {QString(kAccessible), "Name"});
      if (!role || !name || role->arguments().isEmpty() || name->arguments().isEmpty())
        return std::nullopt;
      found << role->arguments().at(0).toString() + " " +
                   name->arguments().at(0).value<QDBusVariant>().variant().toString();
    }
    return found;
  }

  // What the bus says of one element of this process.
  struct Element {
    QString role;
    QString description;
    // The object attributes, "key:value" each.
    QStringList attributes;
  };
  std::optional<Element> element(QAccessibleInterface* at) {
    const QString path =
        "/org/a11y/atspi/accessible/" + QString::number(QAccessible::uniqueId(at));
    const std::optional<QDBusMessage> role = call(path, kAccessible, "GetRoleName", {});
    const std::optional<QDBusMessage> description = call(
        path, "org.freedesktop.DBus.Properties", "Get", {QString(kAccessible), "Description"});
    const std::optional<QDBusMessage> attributes = call(path, kAccessible, "GetAttributes", {});
    if (!role || !description || !attributes || role->arguments().isEmpty() ||
        description->arguments().isEmpty() || attributes->arguments().isEmpty())
      return std::nullopt;
    Element found{role->arguments().at(0).toString(),
                  description->arguments().at(0).value<QDBusVariant>().variant().toString(), {}};
    const QDBusArgument map = attributes->arguments().at(0).value<QDBusArgument>();
    map.beginMap();
    while (!map.atEnd()) {
      QString key;
      QString value;
      map.beginMapEntry();
      map >> key >> value;
      map.endMapEntry();
      found.attributes << key + ":" + value;
    }
    map.endMap();
    return found;
  }

 private:
  static constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
  static constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

  std::optional<QDBusMessage> call(const QString& path, const QString& interface,
                                   const QString& method, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(application_, path, interface, method);
    message.setArguments(arguments);
    QDBusPendingCall pending = bus_.asyncCall(message, 30'000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pending.isFinished() && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!pending.isFinished() || pending.isError()) return std::nullopt;
    return pending.reply();
  }

  QDBusConnection bus_{QString()};
  QString application_;
};

}  // namespace kivo::test
