/*
 * Runs the live notification centre and the scheduler against a small notification server on a
 * private D-Bus. A reminder is saved in the store, reconcile passes it to the centre, and moving
 * the manual clock makes it due, upon which the centre calls Notify. Clicks and closings come back
 * as signals and reach the scheduler through the centre's delegate. Nothing happens until the
 * loops run, so the tests use pump or roundTrip before they check. Without a bus daemon each test
 * skips itself.
 */
#include "reminderui/live_notification_center.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unicode/locid.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "capture/line_anchor.h"
#include "notifications/notification_scheduler.h"
#include "reminders/ping.h"
#include "test_support/private_bus.h"
#include "test_support/reminder_fixture.h"

namespace kivo {
namespace {

using test::PrivateBus;

// A desktop notification service that records what it is asked and answers as told.
class TestNotificationServer final : public QDBusVirtualObject {
 public:
  // The mode affects Notify only. The questions about the server and its capabilities are answered
  // in every mode, so roundTrip still works while Notify fails.
  enum class Mode { answer, fail, silent };
  struct Shown {
    uint id;
    QString appName, title, body;
    QStringList actions;
    QVariantMap hints;
  };

  // QtDBus keeps connections by name. A name other than the centre's "test-app" makes the server a
  // separate client of the bus, as a real one would be.
  explicit TestNotificationServer(const QString& address)
      : connection_(QDBusConnection::connectToBus(address, "test-notification-server")) {
    connection_.registerService("org.freedesktop.Notifications");
    connection_.registerVirtualObject("/org/freedesktop/Notifications", this);
  }
  ~TestNotificationServer() override {
    // The connection holds a plain pointer to this object, so it has to be taken off the path
    // before the object goes. Disconnecting only gives up the name; the bus connection closes once
    // connection_, the remaining reference, is destroyed.
    connection_.unregisterObject("/org/freedesktop/Notifications");
    QDBusConnection::disconnectFromBus("test-notification-server");
  }

  Mode mode = Mode::answer;
  QStringList capabilities{"actions", "body"};
  std::vector<Shown> shown;
  std::vector<uint> closed;
  int notifies = 0;  // every Notify asked, answered or not

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (member == "GetServerInformation") {
      connection.send(message.createReply(QVariantList{"test", "kivo", "1", "1.2"}));
    } else if (member == "GetCapabilities") {
      connection.send(message.createReply(capabilities));
    } else if (member == "Notify") {
      // Counted before the mode is looked at, so a test can wait for a Notify that will fail or
      // stay unanswered.
      ++notifies;
      // Returning true claims the message as handled. With no reply sent, the caller is left
      // waiting for its own timeout.
      if (mode == Mode::silent) return true;
      if (mode == Mode::fail) {
        connection.send(message.createErrorReply("org.freedesktop.DBus.Error.Failed", "no"));
        return true;
      }
      const auto a = message.arguments();
      // Ids start at 1 because 0 is not a valid notification id. A Notify that fails or is ignored
      // uses none up.
      const uint id = nextId_++;
      shown.push_back({id, a[0].toString(), a[3].toString(), a[4].toString(), a[5].toStringList(),
                       qdbus_cast<QVariantMap>(a[6])});
      connection.send(message.createReply(id));
    } else if (member == "CloseNotification") {
      closed.push_back(message.arguments().value(0).toUInt());
      connection.send(message.createReply());
    } else {
      return false;
    }
    return true;
  }
  // Neither the id nor the key is checked, so tests can also send signals that match nothing
  // shown.
  void emitAction(uint id, const QString& key) {
    auto signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "ActionInvoked");
    signal << id << key;
    connection_.send(signal);
  }
  // In the desktop notification protocol, reason 2 means that the user dismissed the notification.
  void emitClosed(uint id, uint reason) {
    auto signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "NotificationClosed");
    signal << id << reason;
    connection_.send(signal);
  }

 private:
  QDBusConnection connection_;
  uint nextId_ = 1;
};

class LiveCenterTest : public test::ReminderTest {
 protected:
  LiveCenterTest() {
    // Without a bus the server, centre and scheduler stay null. That is why every test looks at
    // server_ before anything else.
    if (bus_.address().empty()) return;
    server_ = std::make_unique<TestNotificationServer>(QString::fromStdString(bus_.address()));
    center_ = std::make_shared<LiveNotificationCenter>(
        QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "test-app"), clock_,
        main_);
    NotificationScheduler::Host host{[this]() -> const NoteStore* { return &store_; },
                                        [] { return false; }};
    scheduler_ = std::make_unique<NotificationScheduler>(
        std::move(host), center_, [this] { return clock_.now(); }, main_);
    scheduler_->openNote = [this](const std::string& id, std::optional<std::int64_t> caret) {
      opened_.emplace_back(id, caret);
      return true;
    };
    // The delegate reads active_ and scheduler_ at the time of each call, so a test can change
    // active_ after the set-up.
    center_->delegate.isApplicationActive = [this] { return active_; };
    center_->delegate.willPresent = [this](const std::string& id) {
      return scheduler_->shouldPresent(id);
    };
    center_->delegate.response = [this](const std::string& action, const std::string& id) {
      scheduler_->handleResponse(action, id);
    };
  }
  ~LiveCenterTest() override {
    // The centre's delegate still refers to scheduler_, which is null after this line. No event
    // loop may run before the centre is gone as well.
    scheduler_.reset();
    center_.reset();
    server_.reset();
    QDBusConnection::disconnectFromBus("test-app");
  }

  // Runs both loops until `done` holds or 5 s passed.
  template <typename F>
  bool pump(F done) {
    // At least 1 ms passes in each round, which gives the limit of about 5 s. The condition is
    // checked after both loops have run, so even one that already holds costs a round.
    for (int i = 0; i < 5000; ++i) {
      QCoreApplication::processEvents();
      main_.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Until the server has answered a question the center asks now, and the center has handled
  // the answer. The server handles its calls in order and sends its replies and signals in
  // order, and the center handles them so: whatever the server was asked or sent before has
  // been handled here too.
  bool roundTrip() {
    // The flag is shared and not a local captured by reference, because the answer may come after
    // pump has given up and this function has returned.
    auto answered = std::make_shared<bool>(false);
    center_->isAuthorized([answered](bool) { *answered = true; });
    return pump([&] { return *answered; });
  }

  // Declared first and so destroyed last: the bus, the clock and the executor outlive the objects
  // below that use them.
  PrivateBus bus_;
  ManualClock clock_{at(0)};
  ManualMainExecutor main_;
  std::unique_ptr<TestNotificationServer> server_;
  std::shared_ptr<LiveNotificationCenter> center_;
  std::unique_ptr<NotificationScheduler> scheduler_;
  // Note id and caret offset of each note the scheduler asked to open.
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> opened_;
  bool active_ = false;
};

TEST_F(LiveCenterTest, ADueReminderShowsWithItsSnoozesAndAClickOpensTheNoteAtTheLine) {
  if (!server_) GTEST_SKIP() << "no dbus-daemon";
  const std::string text = "# Call the plumber\nkitchen\nleaking tap\n";
  insert("n1", text);
  struct Case {
    const char* locale;
    const char* nine;
  };
  for (const Case c : {Case{"en_US", "At 9:00 AM"}, Case{"de_DE", "At 09:00"}}) {
    SCOPED_TRACE(c.locale);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale before = icu::Locale::getDefault();
    // The locale is switched only while the categories are registered and put back before anything
    // is shown. The expected "At 09:00" for de_DE therefore shows that the button labels are made
    // at registration.
    icu::Locale::setDefault(icu::Locale(c.locale), status);
    center_->registerCategories();
    icu::Locale::setDefault(before, status);
    // Emptied for each locale. Otherwise the waits below would be satisfied by what the first pass
    // left behind.
    server_->shown.clear();
    opened_.clear();

    const std::string ping = Ping::set("n1", LineAnchor::make(3, text),
                                       clock_.now() + std::chrono::minutes(1), clock_.now(), store_)
                                 .id;
    bool done = false;
    scheduler_->reconcile(true, [&] { done = true; });
    ASSERT_TRUE(pump([&] { return done; }));
    EXPECT_TRUE(server_->shown.empty()) << "nothing shows before its time";

    clock_.advance(std::chrono::minutes(1));
    ASSERT_TRUE(pump([&] { return !server_->shown.empty(); }));
    const auto& shown = server_->shown.front();
    EXPECT_EQ(shown.appName, "Kivo Notes");
    EXPECT_EQ(shown.title, "Call the plumber");
    EXPECT_EQ(shown.body, "leaking tap");
    // Actions come as pairs of key and label. The key "default" is the click on the notification
    // itself.
    EXPECT_EQ(shown.actions, (QStringList{"default", "Open", "reminder.snooze.hour", "In 1 Hour",
                                          "reminder.snooze.nine", c.nine}));
    EXPECT_EQ(shown.hints.value("category").toString(), "reminder");

    server_->emitAction(shown.id, "default");
    ASSERT_TRUE(pump([&] { return !opened_.empty(); }));
    EXPECT_EQ(opened_.front(), (std::pair<std::string, std::optional<std::int64_t>>{
                                   "n1", std::int64_t(27)}));  // "# Call the plumber\nkitchen\n"
    // Opening the note uses the reminder up, so the second locale starts without one.
    EXPECT_FALSE(Ping::find(ping, store_));
  }
}

TEST_F(LiveCenterTest, OutsideInputChangesNothing) {
  if (!server_) GTEST_SKIP() << "no dbus-daemon";
  insert("n1", "# One\n");
  const std::string ping =
      Ping::set("n1", std::nullopt, clock_.now() + std::chrono::seconds(10), clock_.now(), store_)
          .id;
  bool done = false;
  scheduler_->reconcile(true, [&] { done = true; });
  ASSERT_TRUE(pump([&] { return done; }));

  // A server that fails Notify leaves nothing shown.
  server_->mode = TestNotificationServer::Mode::fail;
  clock_.advance(std::chrono::seconds(10));
  // The count only shows that Notify reached the server. The round trip after it makes sure that
  // the centre has handled the error reply too.
  ASSERT_TRUE(pump([&] { return server_->notifies == 1; }));
  ASSERT_TRUE(roundTrip());
  // Starts with an entry so that finding it empty proves the callback ran and handed over an empty
  // list.
  std::vector<std::string> delivered{"x"};
  center_->deliveredIdentifiers([&](std::vector<std::string> ids) { delivered = ids; });
  EXPECT_TRUE(delivered.empty());

  // Actions for ids it never showed, and unknown keys for one it did, do nothing.
  server_->mode = TestNotificationServer::Mode::answer;
  // The returned id is not kept. The checks below look up the id of the first reminder, so setting
  // one again for the same note without a line has to yield that same ping.
  Ping::set("n1", std::nullopt, clock_.now() + std::chrono::seconds(10), clock_.now(), store_);
  done = false;
  scheduler_->reconcile(true, [&] { done = true; });
  ASSERT_TRUE(pump([&] { return done; }));
  clock_.advance(std::chrono::seconds(10));
  ASSERT_TRUE(pump([&] { return !server_->shown.empty(); }));
  const uint id = server_->shown.front().id;
  // The signals go out before the round trip asks its question, so once that is answered they have
  // been handled. Without it the checks that nothing changed could pass too early.
  server_->emitAction(id + 100, "default");
  server_->emitAction(id, "rm -rf");
  server_->emitClosed(id + 100, 2);
  ASSERT_TRUE(roundTrip());
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(Ping::find(ping, store_));

  // The user closing it is the dismissal: the ping goes.
  server_->emitClosed(id, 2);
  ASSERT_TRUE(pump([&] { return !Ping::find(ping, store_); }));

  // A server that never answers Notify does not hold up the main thread.
  server_->mode = TestNotificationServer::Mode::silent;
  Ping::set("n1", std::nullopt, clock_.now() + std::chrono::seconds(10), clock_.now(), store_);
  done = false;
  scheduler_->reconcile(true, [&] { done = true; });
  ASSERT_TRUE(pump([&] { return done; }));
  clock_.advance(std::chrono::seconds(10));
  // A call that waited for its answer would hold the thread until the bus gave up on it.
  const auto start = std::chrono::steady_clock::now();
  // One pass of each loop instead of pump, which would go on for up to 5 s and hide how long a
  // single pass takes.
  QCoreApplication::processEvents();
  main_.runUntilIdle();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(LiveNotificationCenter::busTimeoutMs));
}

TEST_F(LiveCenterTest, WithoutAServerTheReminderIsSavedAndNotificationsAreOff) {
  if (!server_) GTEST_SKIP() << "no dbus-daemon";
  // Only the server leaves; the bus stays up. The centre's question then finds no owner of the
  // notification name.
  server_.reset();
  insert("n1", "# One\n");
  std::optional<NotificationScheduler::Outcome> outcome;
  scheduler_->setReminder(
      "n1", std::nullopt, clock_.now() + std::chrono::hours(1),
      [&](NotificationScheduler::Outcome o, std::exception_ptr) { outcome = o; });
  ASSERT_TRUE(pump([&] { return outcome.has_value(); }));
  // Having no notifications is reported as an outcome and does not undo the reminder: its row is
  // still in the store.
  EXPECT_EQ(outcome, NotificationScheduler::Outcome::notificationsOff);
  EXPECT_EQ(pingRows(), 1);
}

TEST_F(LiveCenterTest, InFrontAReminderOfANoteLockedSinceIsWithheld) {
  if (!server_) GTEST_SKIP() << "no dbus-daemon";
  insert("n1", "# Diary\n");
  const std::string ping =
      Ping::set("n1", std::nullopt, clock_.now() + std::chrono::minutes(1), clock_.now(), store_)
          .id;
  bool done = false;
  scheduler_->reconcile(true, [&] { done = true; });
  ASSERT_TRUE(pump([&] { return done; }));
  // Locked after reconcile, when the request had already been handed over. The lock can therefore
  // only be noticed when the reminder comes due.
  lock("n1");
  // With the application in front, the centre asks the scheduler through willPresent whether to
  // show the reminder.
  active_ = true;
  clock_.advance(std::chrono::minutes(1));
  // The ping is marked as fired although it is withheld, which gives the test something to wait
  // for.
  ASSERT_TRUE(pump([&] { return Ping::find(ping, store_)->firedAt.has_value(); }));
  // A shown reminder asks for the server's capabilities and then notifies: a round trip for
  // each would have brought the Notify in.
  ASSERT_TRUE(roundTrip());
  ASSERT_TRUE(roundTrip());
  // notifies counts every attempt, even one without an answer, so zero says more than an empty
  // shown list.
  EXPECT_EQ(server_->notifies, 0);
  EXPECT_TRUE(server_->shown.empty());
}

}  // namespace
}  // namespace kivo
