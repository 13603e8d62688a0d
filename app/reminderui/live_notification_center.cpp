/*
 * Holds notifications until they are due, shows them through the desktop's notification service
 * over D-Bus and reports the user's response to the delegate. One timer, set for the earliest
 * entry, serves everything in pending_. When due, an identifier leaves pending_, stays in showing_
 * while the bus calls run, and enters delivered_ once the server has returned its id. Removing it
 * in between cannot close anything yet, so withdrawn_ remembers the wish until the reply comes.
 */
#include "reminderui/live_notification_center.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>
#include <chrono>
#include <stdexcept>

#include "capture/focus_clock.h"
#include "reminders/notification_ledger.h"

namespace kivo {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// NotificationClosed reason 2: the user dismissed it.
constexpr uint kDismissedByUser = 2;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Wall time minus continuous time. It stays steady while both clocks advance together, so a jump
// shows that the wall clock was set.
Clock::Duration offsetOf(const Clock& clock) {
  return clock.now().time_since_epoch() - clock.continuousNow();
}

}  // namespace

LiveNotificationCenter::LiveNotificationCenter(QDBusConnection bus, Clock& clock,
                                               MainExecutor& main, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), clock_(clock), main_(main) {
  // Naming the service makes the bus deliver only what its owner sends.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(onActionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(onNotificationClosed(uint, uint)));
  wallOffset_ = offsetOf(clock_);
  // Changes to the wall clock are found by polling, every 30 seconds.
  clockCheck_.setInterval(30'000);
  connect(&clockCheck_, &QTimer::timeout, this, [this] { checkClock(); });
  clockCheck_.start();
}

LiveNotificationCenter::~LiveNotificationCenter() = default;

void LiveNotificationCenter::watchSleep(QDBusConnection systemBus) {
  sleep_ = std::make_unique<SleepWatcher>(std::move(systemBus), [this](bool sleeping) {
    // The armed delay was worked out before the sleep, so waking computes it afresh from the
    // current wall time.
    if (!sleeping) rearm();
  });
}

// ---- authorization: the service answers at all

void LiveNotificationCenter::requestAuthorization(std::function<void(bool)> done) {
  isAuthorized(std::move(done));
}

void LiveNotificationCenter::isAuthorized(std::function<void(bool)> done) {
  call(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                      QStringLiteral("GetServerInformation")),
       [done = std::move(done)](const QDBusMessage& reply) {
         // An ordinary reply of whatever content means yes; an error, including the one made up
         // for a missing bus, means no.
         done(reply.type() == QDBusMessage::ReplyMessage);
       });
}

void LiveNotificationCenter::call(const QDBusMessage& message,
                                  std::function<void(const QDBusMessage&)> reply) {
  // Without a session bus Qt reports nothing to a watcher; the error is answered here.
  if (!bus_.isConnected()) {
    // Queued so that the callback runs after call() has returned, as it does with a real reply.
    // With this object as context, it is dropped if the center is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [reply = std::move(reply)] {
          reply(QDBusMessage::createError(QDBusError::Disconnected, "no session bus"));
        },
        Qt::QueuedConnection);
    return;
  }
  // The watcher is a child of this object and dies with it, so callbacks that capture the center
  // cannot run after its end.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, busTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [reply = std::move(reply)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            reply(w->reply());
          });
}

// ---- what is pending and shown

void LiveNotificationCenter::pendingIdentifiers(std::function<void(std::set<std::string>)> done) {
  std::set<std::string> out;
  for (const auto& [identifier, request] : pending_) out.insert(identifier);
  done(std::move(out));
}

void LiveNotificationCenter::deliveredIdentifiers(
    std::function<void(std::vector<std::string>)> done) {
  // One on its way to the server counts as shown, so that its ledger row is kept.
  std::vector<std::string> out;
  for (const auto& [identifier, serverId] : delivered_) out.push_back(identifier);
  for (const auto& identifier : showing_) {
    if (!withdrawn_.count(identifier)) out.push_back(identifier);
  }
  done(std::move(out));
}

void LiveNotificationCenter::removeDelivered(const std::vector<std::string>& identifiers) {
  for (const auto& identifier : identifiers) {
    if (const auto found = delivered_.find(identifier); found != delivered_.end()) {
      close(found->second);
      delivered_.erase(found);
    }
    // No server id is known yet, so the reply handler in notify() does the closing.
    if (showing_.count(identifier)) withdrawn_.insert(identifier);
  }
}

void LiveNotificationCenter::removePending(const std::vector<std::string>& identifiers) {
  for (const auto& identifier : identifiers) pending_.erase(identifier);
  // The removed entry may have been the earliest, the one the timer was set for.
  rearm();
}

void LiveNotificationCenter::add(const PlannedNotification& notification,
                                 const std::string& identifier,
                                 std::function<void(std::exception_ptr)> done) {
  // An identifier already pending is replaced, so adding it again reschedules it instead of
  // doubling it.
  pending_[identifier] = {notification.title, notification.body, notification.fireAt, false};
  rearm();
  done(nullptr);
}

void LiveNotificationCenter::addTimer(const std::string& identifier, const std::string& title,
                                      Timestamp fireAt,
                                      std::function<void(std::exception_ptr)> done) {
  pending_[identifier] = {title, std::nullopt, fireAt, true};
  rearm();
  done(nullptr);
}

void LiveNotificationCenter::registerCategories() {
  const auto calendar = FocusClock::currentCalendar();
  // Without a calendar category_ is left as it was; while it is unset, reminders go out with no
  // action buttons.
  if (calendar) category_ = NotificationCategory::reminder(icu::Locale::getDefault(), *calendar);
}

// ---- firing

void LiveNotificationCenter::rearm() {
  // Cancelling first keeps a single timer armed, and an empty pending_ leaves none.
  timer_.cancel();
  wallOffset_ = offsetOf(clock_);
  if (pending_.empty()) return;
  Timestamp earliest = pending_.begin()->second.fireAt;
  for (const auto& [identifier, request] : pending_) earliest = std::min(earliest, request.fireAt);
  // An overdue entry gets no negative delay: fireAt 10:00:00 at 10:00:05 gives -5 s, raised to 0,
  // so it fires through the scheduler at once.
  const auto delay = std::max<Clock::Duration>(Clock::Duration::zero(), earliest - clock_.now());
  timer_ = clock_.schedule(delay, main_, [this] { fireDue(); });
}

void LiveNotificationCenter::checkClock() {
  const auto offset = offsetOf(clock_);
  // Subtracts the smaller from the larger, so a clock set back counts like one set forward. From
  // an offset of 1000 s, 1003 s rearms and 1001 s does not. The base is left alone below the
  // limit, so slow drift adds up until it passes 2 s.
  const auto drift = offset > wallOffset_ ? offset - wallOffset_ : wallOffset_ - offset;
  if (drift > std::chrono::seconds(2)) rearm();
}

void LiveNotificationCenter::fireDue() {
  const Timestamp now = clock_.now();
  // Due entries are copied out and erased before the first is shown, because show() calls the
  // delegate, which may add or remove pending entries. Entries not yet due stay for the closing
  // rearm().
  std::vector<std::pair<std::string, Request>> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.fireAt <= now) {
      due.emplace_back(it->first, it->second);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [identifier, request] : due) show(identifier, request);
  rearm();
}

void LiveNotificationCenter::show(const std::string& identifier, const Request& request) {
  // In front, the application decides first, as a banner about to show would ask.
  const bool active = delegate.isApplicationActive && delegate.isApplicationActive();
  // A refusal, or no willPresent at all, drops the notification for good, since it has already
  // left pending_. When the application is not active, nobody is asked.
  if (active && !(delegate.willPresent && delegate.willPresent(identifier))) return;
  // Marked before the first bus call, so a removal during either round trip is noticed.
  showing_.insert(identifier);
  // Timers carry no buttons and can skip the question about capabilities.
  if (request.isTimer) return notify(identifier, request, false);
  call(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                      QStringLiteral("GetCapabilities")),
       [this, identifier, request](const QDBusMessage& reply) {
         const bool actions = reply.type() == QDBusMessage::ReplyMessage &&
                              reply.arguments().value(0).toStringList().contains("actions");
         notify(identifier, request, actions);
       });
}

void LiveNotificationCenter::notify(const std::string& identifier, const Request& request,
                                    bool withActions) {
  QStringList actions;
  QVariantMap hints;
  if (!request.isTimer) {
    if (withActions && category_) {
      // The list is flat, each key followed by its label; the key comes back in onActionInvoked().
      actions << QStringLiteral("default") << QStringLiteral("Open");
      for (const auto& action : category_->actions)
        actions << q(action.identifier) << q(action.title);
    }
    hints.insert(QStringLiteral("category"), q(std::string(NotificationLedger::reminderCategory)));
  }
  auto message =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // The explicit uint and int fix the D-Bus argument types. Zero replaces no earlier notification,
  // and -1 leaves the display time to the server.
  message << QString::fromUtf8(applicationName) << uint(0) << QString() << q(request.title)
          << q(request.body.value_or("")) << actions << hints << int(-1);
  call(message, [this, identifier](const QDBusMessage& reply) {
    // Both marks are cleared ahead of the early returns, so a failed call does not leave the
    // identifier counted as showing.
    showing_.erase(identifier);
    const bool withdrawn = withdrawn_.erase(identifier) > 0;
    // A failed Notify leaves nothing shown; the next sweep forgets its row.
    if (reply.type() != QDBusMessage::ReplyMessage) return;
    bool ok = false;
    const std::uint32_t serverId = reply.arguments().value(0).toUInt(&ok);
    if (!ok) return;
    // Removed while on its way: only now is there an id to close, and it never enters delivered_.
    if (withdrawn) return close(serverId);
    for (const auto& [ours, theirs] : delivered_) {
      // Ids are the server's; one handed out twice names nothing we can trust.
      if (theirs == serverId) return;
    }
    delivered_[identifier] = serverId;
  });
}

void LiveNotificationCenter::close(std::uint32_t serverId) {
  auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                QStringLiteral("CloseNotification"));
  message << uint(serverId);
  if (bus_.isConnected()) bus_.asyncCall(message, busTimeoutMs);
}

// ---- what the server reports

void LiveNotificationCenter::onActionInvoked(uint id, const QString& key) {
  std::string identifier;
  for (const auto& [ours, theirs] : delivered_) {
    if (theirs == id) identifier = ours;
  }
  // The signal also reports other applications' notifications; ids not in delivered_ are ignored.
  if (identifier.empty()) return;
  const std::string action = key.toStdString();
  if (action != defaultActionIdentifier && action != NotificationLedger::snoozeHourAction &&
      action != NotificationLedger::snoozeNineAction) {
    return;
  }
  // Noted before the delegate runs, so the close that follows is not reported as a dismissal too.
  // If id 7 is snoozed and then closed with reason 2, the delegate hears only of the snooze.
  answered_.insert(id);
  if (delegate.response) delegate.response(action, identifier);
}

void LiveNotificationCenter::onNotificationClosed(uint id, uint reason) {
  std::string identifier;
  for (auto it = delivered_.begin(); it != delivered_.end(); ++it) {
    if (it->second == id) {
      identifier = it->first;
      delivered_.erase(it);
      break;
    }
  }
  // Forgotten whatever the reason, and even if the identifier has already been removed, so that no
  // mark lingers for an id the server may use again.
  const bool answered = answered_.erase(id) > 0;
  if (identifier.empty() || answered || reason != kDismissedByUser) return;
  if (delegate.response) delegate.response(std::string(dismissActionIdentifier), identifier);
}

}  // namespace kivo
