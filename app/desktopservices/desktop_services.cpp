#include "desktopservices/desktop_services.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QNetworkInformation>
#include <QPalette>
#include <QPointer>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "applock/x11_idle.h"
#include "desktopservices/x11_input_barrier.h"
#include "foundation/log.h"

namespace kivo {

namespace {

constexpr int kDBusTimeoutMs = 500;

const Log& appLog() { return Log::of("app"); }

}  // namespace

// ---- clipboard

ClipboardChangeCounter::ClipboardChangeCounter(QObject* parent) : QObject(parent) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    connect(clipboard, &QClipboard::dataChanged, this, [this] { ++count_; });
  }
}

// ---- idle time

InputIdleTracker::InputIdleTracker(QObject* parent)
    : InputIdleTracker(QDBusConnection::sessionBus(), parent) {}

InputIdleTracker::InputIdleTracker(QDBusConnection session, QObject* parent)
    : QObject(parent), lastInput_(std::chrono::steady_clock::now()), session_(std::move(session)) {
  if (qApp) qApp->installEventFilter(this);
}

bool InputIdleTracker::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
      lastInput_ = std::chrono::steady_clock::now();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

double InputIdleTracker::secondsSinceLastInput() {
  // Each source that does not answer is not asked again on every timer tick.
  if (x11Answers_) {
    if (const std::optional<double> seconds = x11IdleSeconds()) return *seconds;
    x11Answers_ = false;
  }
  if (sessionMonitorAnswers_) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
        "org.gnome.Mutter.IdleMonitor", "GetIdletime");
    QDBusReply<quint64> reply = session_.call(call, QDBus::Block, kDBusTimeoutMs);
    if (reply.isValid()) return static_cast<double>(reply.value()) / 1000.0;
    sessionMonitorAnswers_ = false;
  }
  if (screenSaverAnswers_) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "GetSessionIdleTime");
    QDBusReply<quint32> reply = session_.call(call, QDBus::Block, kDBusTimeoutMs);
    if (reply.isValid()) return static_cast<double>(reply.value()) / 1000.0;
    screenSaverAnswers_ = false;
    // Only input to this application is seen from here on.
    appLog().info("no session idle monitor; idle time counts this application's input only");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - lastInput_).count();
}

// ---- fonts

std::set<std::string> installedFontFamilies() {
  std::set<std::string> families;
  for (const QString& family : QFontDatabase::families()) families.insert(family.toStdString());
  return families;
}

// ---- appearance

namespace {
constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceGroup = "org.freedesktop.appearance";
constexpr const char* kGnomeInterfaceGroup = "org.gnome.desktop.interface";

// The portal wraps the value in one or two variants, depending on its version.
std::optional<std::uint32_t> unwrap(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const std::uint32_t number = value.toUInt(&ok);
  return ok ? std::optional<std::uint32_t>(number) : std::nullopt;
}

std::optional<bool> unwrapBool(QVariant value) {
  while (value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  if (value.typeId() != QMetaType::Bool) return std::nullopt;
  return value.toBool();
}
}  // namespace

LiveSystemAppearance::LiveSystemAppearance(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  const auto scheme = read(kAppearanceGroup, "color-scheme");
  const auto contrast = read(kAppearanceGroup, "contrast");
  const auto animations = read(kGnomeInterfaceGroup, "enable-animations");
  portalAnswered_ = scheme || contrast;
  current_.dark = scheme && unwrap(*scheme) == 1u;
  current_.increaseContrast = contrast && unwrap(*contrast) == 1u;
  current_.reduceMotion = animations && !unwrapBool(*animations).value_or(true);
  if (!portalAnswered_) {
    appLog().notice("no desktop portal answers for the appearance; light, normal contrast");
  }
  bus_.connect(kPortalService, kPortalPath, kPortalSettings, "SettingChanged", this,
               SLOT(settingChanged(QString, QString, QDBusVariant)));
}

std::optional<QVariant> LiveSystemAppearance::read(const QString& group, const QString& key) const {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, "Read");
  call << group << key;
  QDBusMessage reply = bus_.call(call, QDBus::Block, kDBusTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  return reply.arguments().first();
}

ObservationToken LiveSystemAppearance::observe(std::function<void()> handler) {
  return observers_.observe(std::move(handler));
}

void LiveSystemAppearance::settingChanged(const QString& group, const QString& key,
                                          const QDBusVariant& value) {
  SystemAppearance next = current_;
  if (group == kAppearanceGroup && key == "color-scheme") {
    next.dark = unwrap(value.variant()) == 1u;
  } else if (group == kAppearanceGroup && key == "contrast") {
    next.increaseContrast = unwrap(value.variant()) == 1u;
  } else if (group == kGnomeInterfaceGroup && key == "enable-animations") {
    next.reduceMotion = !unwrapBool(value.variant()).value_or(true);
  } else {
    return;
  }
  if (next == current_) return;
  current_ = next;
  observers_.notify();
}

// ---- installed fonts

namespace {
// The folders fontconfig reads by default, those that exist.
QStringList fontFolders() {
  QStringList folders;
  const QString home = QDir::homePath();
  const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME", home + "/.local/share");
  for (const QString& folder :
       {dataHome + "/fonts", home + "/.fonts", QStringLiteral("/usr/share/fonts"),
        QStringLiteral("/usr/local/share/fonts")}) {
    if (QFileInfo(folder).isDir()) folders << folder;
  }
  return folders;
}
}  // namespace

InstalledFontsObserver::InstalledFontsObserver(std::function<void()> handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
  const QStringList folders = fontFolders();
  if (!folders.isEmpty()) watcher_.addPaths(folders);
  debounce_.setSingleShot(true);
  debounce_.setInterval(500);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, &debounce_,
          qOverload<>(&QTimer::start));
  connect(&debounce_, &QTimer::timeout, this, [this] {
    if (handler_) handler_();
  });
}

ObservationToken InstalledFontsObserver::observe(std::function<void()> handler) {
  auto* observer = new InstalledFontsObserver(std::move(handler));
  return ObservationToken(
      [observer = QPointer<InstalledFontsObserver>(observer)] { delete observer.data(); });
}

// ---- application palette

void applyAppTheme(std::optional<ThemeAppearance> appearance) {
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (application == nullptr) return;
  static const QPalette styleOwn = application->palette();
  if (appearance != ThemeAppearance::dark) {
    application->setPalette(styleOwn);
    return;
  }
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
  dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
  dark.setColor(QPalette::Base, QColor(0x1f, 0x1f, 0x1f));
  dark.setColor(QPalette::AlternateBase, QColor(0x2f, 0x2f, 0x2f));
  dark.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
  dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
  dark.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
  dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
  dark.setColor(QPalette::Highlight, QColor(0x3d, 0x6f, 0xb4));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::ToolTipBase, QColor(0x35, 0x35, 0x35));
  dark.setColor(QPalette::ToolTipText, QColor(0xe6, 0xe6, 0xe6));
  application->setPalette(dark);
}

// ---- system events

DesktopLifecycleSource::DesktopLifecycleSource()
    : DesktopLifecycleSource(QDBusConnection::systemBus(), QDBusConnection::sessionBus()) {}

DesktopLifecycleSource::DesktopLifecycleSource(QDBusConnection system, QDBusConnection session)
    : system_(std::move(system)), session_(std::move(session)) {}

std::unique_ptr<VaultLifecycleObservation> DesktopLifecycleSource::observe(
    std::function<void(VaultLifecycleEvent)> handler) {
  return std::make_unique<DesktopLifecycleObservation>(std::move(handler), system_, session_);
}

namespace {
constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kLogin1Manager = "org.freedesktop.login1.Manager";
constexpr const char* kLogin1Session = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The screen savers that say when they start: the freedesktop one and GNOME's.
constexpr const char* kScreenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};
}  // namespace

DesktopLifecycleObservation::DesktopLifecycleObservation(
    std::function<void(VaultLifecycleEvent)> handler, QDBusConnection system,
    QDBusConnection session)
    : handler_(std::move(handler)), system_(std::move(system)), session_(std::move(session)) {
  sleep_ = std::make_unique<SleepWatcher>(system_, [this](bool sleeping) {
    if (sleeping) handler_(VaultLifecycleEvent::deviceLocked);
  });
  // This process's own login session, so that another session's lock does not count.
  QDBusMessage call =
      QDBusMessage::createMethodCall(kLogin1, kLogin1Path, kLogin1Manager, "GetSessionByPID");
  call << static_cast<quint32>(::getpid());
  QDBusReply<QDBusObjectPath> own = system_.call(call, QDBus::Block, kDBusTimeoutMs);
  if (own.isValid()) sessionPath_ = own.value().path();
  if (!sessionPath_.isEmpty()) {
    system_.connect(kLogin1, sessionPath_, kLogin1Session, "Lock", this, SLOT(sessionLocked()));
    // The session turning inactive: another user took the seat, or the greeter did.
    system_.connect(kLogin1, sessionPath_, kProperties, "PropertiesChanged", this,
                    SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
  }
  for (const char* saver : kScreenSavers) {
    session_.connect(QString(), QString(), saver, "ActiveChanged", this,
                     SLOT(screenSaverChanged(bool)));
  }
  if (qApp) {
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
              if (state == Qt::ApplicationActive)
                handler_(VaultLifecycleEvent::appBecameActive);
              else if (state == Qt::ApplicationInactive)
                handler_(VaultLifecycleEvent::appResigned);
            });
  }
}

DesktopLifecycleObservation::~DesktopLifecycleObservation() {
  sleep_.reset();
  if (!sessionPath_.isEmpty()) {
    system_.disconnect(kLogin1, sessionPath_, kLogin1Session, "Lock", this, SLOT(sessionLocked()));
    system_.disconnect(kLogin1, sessionPath_, kProperties, "PropertiesChanged", this,
                       SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
  }
  for (const char* saver : kScreenSavers) {
    session_.disconnect(QString(), QString(), saver, "ActiveChanged", this,
                        SLOT(screenSaverChanged(bool)));
  }
}

ObservationToken observeNetworkReachability(std::function<void(bool usable)> handler) {
  static bool loaded =
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
  QNetworkInformation* information = loaded ? QNetworkInformation::instance() : nullptr;
  if (!information) {
    static std::once_flag said;
    std::call_once(said, [] {
      Log::of("sync").notice("no network reachability backend: the network counts as usable");
    });
    handler(true);
    return {};
  }
  const auto usable = [](QNetworkInformation::Reachability reachability) {
    return reachability == QNetworkInformation::Reachability::Online ||
           reachability == QNetworkInformation::Reachability::Site ||
           reachability == QNetworkInformation::Reachability::Unknown;
  };
  handler(usable(information->reachability()));
  auto connection = std::make_shared<QMetaObject::Connection>(QObject::connect(
      information, &QNetworkInformation::reachabilityChanged, information,
      [handler = std::move(handler), usable](QNetworkInformation::Reachability reachability) {
        handler(usable(reachability));
      }));
  return ObservationToken([connection] { QObject::disconnect(*connection); });
}

void DesktopLifecycleObservation::sessionLocked() { handler_(VaultLifecycleEvent::deviceLocked); }

void DesktopLifecycleObservation::screenSaverChanged(bool active) {
  if (active) handler_(VaultLifecycleEvent::deviceLocked);
}

void DesktopLifecycleObservation::sessionPropertiesChanged(const QString& interface,
                                                           const QVariantMap& changed,
                                                           const QStringList&) {
  if (interface != kLogin1Session) return;
  const auto active = changed.find("Active");
  if (active != changed.end() && !active->toBool()) handler_(VaultLifecycleEvent::deviceLocked);
}

// ---- quit signals

namespace {
int quitPipe[2] = {-1, -1};
// Read by the watcher thread, blocking; written without blocking.
int signalPipe[2] = {-1, -1};
// The handler may run on any thread while the destructor closes the pipes: it reads the write
// ends through these and counts itself in, and the destructor takes them away and waits for the
// handlers under way before it closes, so no handler writes to a closed or reused descriptor.
std::atomic<int> quitWriteEnd{-1};
std::atomic<int> signalWriteEnd{-1};
std::atomic<int> handlersRunning{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

extern "C" void onQuitSignal(int number) {
  const int saved = errno;
  handlersRunning.fetch_add(1);
  const char byte = static_cast<char>(number);
  [[maybe_unused]] ssize_t written = 0;
  if (const int fd = quitWriteEnd.load(); fd >= 0) written = ::write(fd, &byte, 1);
  if (const int fd = signalWriteEnd.load(); fd >= 0) written = ::write(fd, &byte, 1);
  handlersRunning.fetch_sub(1);
  errno = saved;
}
}  // namespace

QuitSignals::QuitSignals(std::function<void()> onQuit, std::function<void()> onSignal,
                         QObject* parent)
    : QObject(parent), onQuit_(std::move(onQuit)), onSignal_(std::move(onSignal)) {
  if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    appLog().error("quit signals are not handled: no pipe");
    return;
  }
  if (onSignal_) {
    if (::pipe2(signalPipe, O_CLOEXEC) == 0 && ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK) == 0) {
      watcher_ = std::thread([this, read = signalPipe[0]] {
        char byte;
        for (;;) {
          const ssize_t n = ::read(read, &byte, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;  // closed by the destructor
          onSignal_();
        }
      });
    } else {
      appLog().error("quit signals reach only the main thread: no pipe");
    }
  }
  quitWriteEnd.store(quitPipe[1]);
  signalWriteEnd.store(signalPipe[1]);
  pendingInput_ = std::make_unique<X11InputBarrier>();
  notifier_ = std::make_unique<QSocketNotifier>(quitPipe[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    while (::read(quitPipe[0], bytes, sizeof bytes) > 0) {
    }
    // The signal comes outside X's order: the keys typed before it may still wait on our
    // connection. The quit comes behind them, as it does from Ctrl+Q, so the editor gets them.
    pendingInput_->afterPendingInput([this] {
      if (onQuit_) onQuit_();
    });
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigset_t quitting;
  sigemptyset(&quitting);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(number, &action, nullptr);
    sigaddset(&quitting, number);
  }
  // A launcher may start us with these blocked; a request that came meanwhile is taken now.
  ::pthread_sigmask(SIG_UNBLOCK, &quitting, nullptr);
}

QuitSignals::~QuitSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
  notifier_.reset();
  quitWriteEnd.store(-1);
  signalWriteEnd.store(-1);
  while (handlersRunning.load() != 0) std::this_thread::yield();
  if (signalPipe[1] >= 0) ::close(std::exchange(signalPipe[1], -1));
  if (watcher_.joinable()) watcher_.join();
  if (signalPipe[0] >= 0) ::close(std::exchange(signalPipe[0], -1));
  for (int& fd : quitPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace kivo
