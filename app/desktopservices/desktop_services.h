#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QFileSystemWatcher>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/sleep_watcher.h"
#include "environment/environment_services.h"
#include "vault/vault_lifecycle.h"

namespace kivo {

class X11InputBarrier;

// A number that changes whenever the clipboard does: the token that ends holds on cut files.
// Read from any thread.
class ClipboardChangeCounter final : public QObject {
  Q_OBJECT
 public:
  explicit ClipboardChangeCounter(QObject* parent = nullptr);
  int count() const noexcept { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

// Seconds since the user's last input. GNOME's idle monitor knows the whole session; elsewhere
// only this application's own input is seen, so idle time spent typing in other programs counts
// as idle.
class InputIdleTracker final : public QObject {
  Q_OBJECT
 public:
  explicit InputIdleTracker(QObject* parent = nullptr);
  // Asking another session bus than the desktop's (tests).
  InputIdleTracker(QDBusConnection session, QObject* parent = nullptr);
  // The session's idle time: X11's screen saver extension, else the session's idle monitor
  // over D-Bus, else the time since this application last received input.
  double secondsSinceLastInput();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::chrono::steady_clock::time_point lastInput_;
  QDBusConnection session_;
  bool x11Answers_ = true;
  bool sessionMonitorAnswers_ = true;
  bool screenSaverAnswers_ = true;
};

std::set<std::string> installedFontFamilies();

// The desktop portal's settings: "color-scheme" (1 prefers dark) and "contrast" (1 is high)
// of "org.freedesktop.appearance", and GNOME's "enable-animations" for Reduce Motion, read at
// start and followed through SettingChanged. Without a portal: light, normal contrast, said in
// the log once.
class LiveSystemAppearance final : public QObject, public SystemAppearanceSource {
  Q_OBJECT
 public:
  explicit LiveSystemAppearance(QDBusConnection bus = QDBusConnection::sessionBus(),
                                QObject* parent = nullptr);
  SystemAppearance current() const override { return current_; }
  ObservationToken observe(std::function<void()> handler) override;
  bool portalAnswered() const noexcept { return portalAnswered_; }

 private slots:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  std::optional<QVariant> read(const QString& group, const QString& key) const;

  QDBusConnection bus_;
  SystemAppearance current_;
  bool portalAnswered_ = false;
  ChangeObservers observers_;
};

// Calls its handler on the main thread, debounced, after fontconfig's font folders changed.
class InstalledFontsObserver final : public QObject {
  Q_OBJECT
 public:
  explicit InstalledFontsObserver(std::function<void()> handler, QObject* parent = nullptr);
  // The observation as the appearance controller takes it.
  static ObservationToken observe(std::function<void()> handler);

 private:
  std::function<void()> handler_;
  QFileSystemWatcher watcher_;
  QTimer debounce_;
};

// A light or dark palette for the whole application; absent gives the style's own back.
void applyAppTheme(std::optional<ThemeAppearance> appearance);

// Whether a usable network path exists, from Qt's reachability backend: the handler hears the
// current answer at once and every change after. Without a backend the network counts as
// usable (said in the log once) and no change arrives. Main thread.
ObservationToken observeNetworkReachability(std::function<void(bool usable)> handler);

// Sleep (logind PrepareForSleep), the session's Lock and the screen saver starting: the events
// after which notes and the application lock themselves. Application activation comes from Qt.
class DesktopLifecycleSource final : public VaultLifecycleSource {
 public:
  DesktopLifecycleSource();
  // Over other buses than the desktop's own (tests).
  DesktopLifecycleSource(QDBusConnection system, QDBusConnection session);
  std::unique_ptr<VaultLifecycleObservation> observe(
      std::function<void(VaultLifecycleEvent)> handler) override;

 private:
  QDBusConnection system_;
  QDBusConnection session_;
};

// Each observation has connections of its own; ending it disconnects them.
class DesktopLifecycleObservation final : public QObject, public VaultLifecycleObservation {
  Q_OBJECT
 public:
  DesktopLifecycleObservation(std::function<void(VaultLifecycleEvent)> handler,
                              QDBusConnection system, QDBusConnection session);
  ~DesktopLifecycleObservation() override;

 private slots:
  void sessionLocked();
  void screenSaverChanged(bool active);
  void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                const QStringList& invalidated);

 private:
  std::function<void(VaultLifecycleEvent)> handler_;
  QDBusConnection system_;
  QDBusConnection session_;
  QString sessionPath_;
  std::unique_ptr<SleepWatcher> sleep_;
};

// SIGTERM, SIGINT and SIGHUP become one call on the main thread (a self-pipe read by a socket
// notifier) once the input the X server sent before it is taken in; the handler itself only
// writes a byte.
class QuitSignals final : public QObject {
  Q_OBJECT
 public:
  // `onSignal`, when given, is called at once on a thread of its own for every signal, before
  // the main thread gets to `onQuit`: the main thread may be waiting for work that the signal
  // must stop first (a backup holding the library's writer).
  explicit QuitSignals(std::function<void()> onQuit, std::function<void()> onSignal = {},
                       QObject* parent = nullptr);
  ~QuitSignals() override;

 private:
  std::function<void()> onQuit_;
  std::function<void()> onSignal_;
  std::unique_ptr<X11InputBarrier> pendingInput_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::thread watcher_;
};

}  // namespace kivo
