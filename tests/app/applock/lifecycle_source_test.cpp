/*
 * Checks that desktop events heard over D-Bus lock the application: sleep, session changes, screen
 * savers and idle time. A private bus carries fake services that run on their own thread, while
 * the code under test uses a second connection from the test's thread. Signals arrive
 * asynchronously, so a test either makes a round trip behind them or polls for their effect. The
 * locks run on a manual clock and executor, so their time and queued work advance when a test says
 * so.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qt_test_application.h"
#include "desktopservices/desktop_services.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "store/settings.h"
#include "test_support/private_bus.h"
#include "test_support/store_fixture.h"
#include "vault/app_lock.h"
#include "vault/vault_test_support.h"

namespace kivo::test {
namespace {

// The fake manager names this as the process's own session. Signals from this path count, while
// those from a sibling such as c2 must be ignored.
constexpr const char* sessionPath = "/org/freedesktop/login1/session/c1";

// logind's manager, answering which session this process belongs to.
class TestLogin1 final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Only the member name is compared, not the interface. Returning false tells Qt that the
    // message was not handled here.
    if (message.member() != "GetSessionByPID") return false;
    // The wrapper type makes the reply carry a D-Bus object path; a plain QString would go out as
    // a string, which is another type.
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(sessionPath))));
    return true;
  }
};

// The freedesktop screen saver, telling the session's idle time.
class TestScreenSaver final : public QDBusVirtualObject {
 public:
  // Keeps a reference, so the test can change the idle time from its own thread while this object
  // answers on another. The atomic must outlive this object.
  explicit TestScreenSaver(std::atomic<quint32>& idle) : idle_(idle) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != "GetSessionIdleTime") return false;
    connection.send(message.createReply(QVariant::fromValue(idle_.load())));
    return true;
  }

 private:
  std::atomic<quint32>& idle_;
};

// Owns the login1 name on its own thread, as the real service answers from elsewhere.
class Login1Thread final : public QThread {
 public:
  explicit Login1Thread(QString address) : address_(std::move(address)) {}
  void run() override {
    {
      QDBusConnection bus = QDBusConnection::connectToBus(address_, "test-login1");
      TestLogin1 login1;
      bus.registerService("org.freedesktop.login1");
      bus.registerVirtualObject("/org/freedesktop/login1", &login1);
      TestScreenSaver screenSaver(idleMilliseconds);
      bus.registerService("org.freedesktop.ScreenSaver");
      bus.registerVirtualObject("/org/freedesktop/ScreenSaver", &screenSaver);
      // Set after both names and both objects are registered, so whoever waits for ready() finds
      // services that can answer.
      ready_.store(true);
      exec();
      // Both handlers live on this thread's stack, so they are taken off the bus before the scope
      // ends and destroys them.
      bus.unregisterObject("/org/freedesktop/login1");
      bus.unregisterObject("/org/freedesktop/ScreenSaver");
    }
    // Stands outside the inner scope because the connection closes only when no handle to it
    // remains, and the local handle is gone by now.
    QDBusConnection::disconnectFromBus("test-login1");
  }
  bool ready() const { return ready_.load(); }
  std::atomic<quint32> idleMilliseconds{0};
  void send(const QString& path, const QString& interface, const QString& name,
            const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
    signal.setArguments(arguments);
    // An existing connection name gives back that same connection, so the signal leaves from the
    // connection that owns the service names. The ordering that roundTrip() relies on depends on
    // this.
    QDBusConnection::connectToBus(address_, "test-login1").send(signal);
  }

 private:
  QString address_;
  std::atomic<bool> ready_{false};
};

// Returns nothing and gives up silently when the time is over, so callers must check the condition
// again themselves.
void waitFor(const std::function<bool()>& done, int ms = 2000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

QVariantList propertiesChanged(bool active) {
  QVariantMap changed{{"Active", active}};
  // The standard order of PropertiesChanged: the interface, the changed values, then the names of
  // properties invalidated without a value, of which there are none here.
  return {QString("org.freedesktop.login1.Session"), changed, QStringList()};
}

class LifecycleSourceTest : public StoreTest {
 protected:
  void SetUp() override {
    // GoogleTest still calls TearDown after a skip here, which is why the thread pointer is
    // checked there.
    if (bus_.address().empty()) GTEST_SKIP() << "no dbus-daemon";
    login1_ = std::make_unique<Login1Thread>(QString::fromStdString(bus_.address()));
    login1_->start();
    while (!login1_->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QDBusConnection app =
        QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "test-app");
    // The one private connection is given for both parameters, so the source listens on the test's
    // bus in either role.
    source_ = std::make_unique<DesktopLifecycleSource>(app, app);
  }
  void TearDown() override {
    // The source goes first, while its connection and the services still exist. The thread must
    // then have finished before its object is destroyed, hence the wait after quit().
    source_.reset();
    if (login1_) {
      login1_->quit();
      login1_->wait();
    }
    QDBusConnection::disconnectFromBus("test-app");
  }
  // True announces that the machine is about to sleep; the same signal with false follows on
  // waking.
  void sleep() {
    login1_->send("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                  {true});
  }
  // Asks logind over the application's connection and waits for the answer. logind sends it
  // after the signals it sent before, and the bus and the connection keep that order: once the
  // answer is in, those signals have reached every observation.
  bool roundTrip() {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "GetSessionByPID");
    call << quint32(::getpid());
    QDBusPendingCallWatcher watcher(
        QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "test-app")
            .asyncCall(call));
    bool answered = false;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, [&] { answered = true; });
    waitFor([&] { return answered; });
    // A timeout and an error reply both count as failure, so silence is not taken for proof that
    // the earlier signals had arrived.
    return answered && !watcher.isError();
  }

  QtApplication qt_;
  PrivateBus bus_;
  std::unique_ptr<Login1Thread> login1_;
  std::unique_ptr<DesktopLifecycleSource> source_;
};

TEST_F(LifecycleSourceTest, SleepTheSessionLockingOrTurningInactiveAndScreenSaversLock) {
  struct Case {
    const char* what;
    const char* path;
    const char* interface;
    const char* name;
    QVariantList arguments;
    // How many deviceLocked events the signal must cause; 0 marks signals that resemble a locking
    // one but must be ignored.
    int locks;
  };
  const char* manager = "org.freedesktop.login1.Manager";
  const char* session = "org.freedesktop.login1.Session";
  const char* properties = "org.freedesktop.DBus.Properties";
  const std::vector<Case> cases = {
      {"going to sleep", "/org/freedesktop/login1", manager, "PrepareForSleep", {true}, 1},
      {"waking up", "/org/freedesktop/login1", manager, "PrepareForSleep", {false}, 0},
      {"session locked", sessionPath, session, "Lock", {}, 1},
      {"another session locked", "/org/freedesktop/login1/session/c2", session, "Lock", {}, 0},
      {"session inactive", sessionPath, properties, "PropertiesChanged", propertiesChanged(false),
       1},
      {"session active", sessionPath, properties, "PropertiesChanged", propertiesChanged(true), 0},
      {"screen saver on",
       "/org/freedesktop/ScreenSaver",
       "org.freedesktop.ScreenSaver",
       "ActiveChanged",
       {true},
       1},
      {"screen saver off",
       "/org/freedesktop/ScreenSaver",
       "org.freedesktop.ScreenSaver",
       "ActiveChanged",
       {false},
       0},
      {"GNOME screen saver on",
       "/org/gnome/ScreenSaver",
       "org.gnome.ScreenSaver",
       "ActiveChanged",
       {true},
       1},
  };
  int locks = 0;
  auto observation = source_->observe([&](VaultLifecycleEvent event) {
    // Other events are left out of the count, so a row expecting 0 says nothing against them.
    if (event == VaultLifecycleEvent::deviceLocked) ++locks;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    locks = 0;
    login1_->send(c.path, c.interface, c.name, c.arguments);
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(locks, c.locks);
  }

  // Releasing the observation must end the callbacks, although the source itself lives on.
  observation.reset();
  locks = 0;
  sleep();
  ASSERT_TRUE(roundTrip());
  EXPECT_EQ(locks, 0) << "a released observation hears nothing";
}

// An authenticator whose requests wait until the test answers them.
class ScriptedAuthenticator final : public AppAuthenticator {
 public:
  bool canAuthenticate() override { return true; }
  void authenticate(const std::string&, std::function<void(AuthenticationOutcome)> done) override {
    pending = std::move(done);
  }
  // Counts the call but keeps the pending callback, so a test can still deliver a late answer to a
  // cancelled request.
  void cancel() override { ++cancels; }
  std::function<void(AuthenticationOutcome)> pending;
  int cancels = 0;
};

TEST_F(LifecycleSourceTest, SleepLocksAtOnceAndEndsAPromptThatIsUp) {
  Settings(db_).set(SettingKeys::appLockEnabled, true);
  ScriptedAuthenticator authenticator;
  ManualClock clock;
  ManualMainExecutor main;
  AppLock lock(
      Settings(db_), authenticator, clock, [] { return 0.0; }, [] { return true; }, main,
      source_.get());
  // The lock starts engaged because the setting was stored first, so it is opened once to give the
  // sleep something to lock.
  lock.unlock();
  std::exchange(authenticator.pending, {})(AuthenticationOutcome::success);
  main.runUntilIdle();
  ASSERT_FALSE(lock.isLocked());

  sleep();
  // The manual executor is not run here, so the lock has to engage straight from the signal and
  // not from queued work.
  waitFor([&] { return lock.isLocked(); });
  EXPECT_TRUE(lock.isLocked());

  lock.unlock();
  ASSERT_TRUE(lock.isAuthenticating());
  // The lock is already engaged at this point, so isLocked() cannot show that the second sleep
  // arrived. The generation and the cancel count are noted beforehand to reveal it.
  const std::int64_t generation = lock.generation();
  const int cancels = authenticator.cancels;
  sleep();
  waitFor([&] { return authenticator.cancels > cancels; });
  EXPECT_EQ(authenticator.cancels, cancels + 1) << "the prompt is taken off the screen";
  EXPECT_GT(lock.generation(), generation);
  // The prompt's late success does not open the lock.
  std::exchange(authenticator.pending, {})(AuthenticationOutcome::success);
  // The late answer may still be queued, so the executor is drained first; otherwise the lock
  // could look closed merely because the answer was not yet handled.
  main.runUntilIdle();
  EXPECT_TRUE(lock.isLocked());
}

TEST_F(LifecycleSourceTest, TheSessionsIdleTimeLocksAfterTheDelayAndInputPutsItOff) {
  InputIdleTracker idle(
      QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "test-app"));
  login1_->idleMilliseconds = 61000;
  // The service speaks in milliseconds and the tracker in seconds: 61000 becomes 61.0.
  EXPECT_DOUBLE_EQ(idle.secondsSinceLastInput(), 61.0);

  Settings(db_).set(SettingKeys::appLockEnabled, true);
  ScriptedAuthenticator authenticator;
  ManualClock clock;
  ManualMainExecutor main;
  // Built without a lifecycle source, so a lock seen here comes from idle time and not from a bus
  // signal.
  AppLock lock(
      Settings(db_), authenticator, clock, [&] { return idle.secondsSinceLastInput(); },
      [] { return true; }, main);
  lock.setDelay(60);
  ASSERT_EQ(lock.delay(), 60);
  // With 20 of the 60 seconds already idle at the unlock, the first wake is due after 40 seconds.
  login1_->idleMilliseconds = 20000;
  lock.unlock();
  std::exchange(authenticator.pending, {})(AuthenticationOutcome::success);
  main.runUntilIdle();
  ASSERT_FALSE(lock.isLocked());

  // Input came five seconds before the first wake: the lock sleeps the difference again.
  login1_->idleMilliseconds = 5000;
  // At the wake the service reports 5 seconds, which is short of 60, so the next wake is due 60 -
  // 5 = 55 seconds later.
  clock.advance(std::chrono::seconds(40));
  main.runUntilIdle();
  EXPECT_FALSE(lock.isLocked());
  login1_->idleMilliseconds = 59000;
  // After 54 of those 55 seconds the lock has not woken again, and 59 seconds idle would not be
  // enough in any case.
  clock.advance(std::chrono::seconds(54));
  main.runUntilIdle();
  EXPECT_FALSE(lock.isLocked());
  login1_->idleMilliseconds = 61000;
  // The last second completes the 55. The lock wakes, reads 61 seconds, finds the delay of 60
  // exceeded and engages.
  clock.advance(std::chrono::seconds(1));
  main.runUntilIdle();
  EXPECT_TRUE(lock.isLocked());
}

}  // namespace
}  // namespace kivo::test
