#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/sleep_watcher.h"
#include "foundation/clock.h"
#include "notifications/notification_center_client.h"

namespace kivo {

// The desktop's notification service (org.freedesktop.Notifications) on the session bus. The
// desktop keeps no scheduled requests, so the pending ones live here and are shown by a timer
// on the wall clock while the application runs. Every bus call is asynchronous with a 5 s
// time-out; what the server sends back is checked against what was asked.
class LiveNotificationCenter final : public QObject, public NotificationCenterClient {
  Q_OBJECT

 public:
  static constexpr int busTimeoutMs = 5000;
  static constexpr const char* applicationName = "Kivo Notes";

  // Where the service's events go: the scheduler's presentation check and response handler.
  struct Delegate {
    std::function<bool()> isApplicationActive;
    std::function<bool(const std::string& identifier)> willPresent;
    std::function<void(const std::string& action, const std::string& identifier)> response;
  };

  LiveNotificationCenter(QDBusConnection bus, Clock& clock, MainExecutor& main,
                         QObject* parent = nullptr);
  ~LiveNotificationCenter() override;

  Delegate delegate;

  void requestAuthorization(std::function<void(bool)> done) override;
  void isAuthorized(std::function<void(bool)> done) override;
  void pendingIdentifiers(std::function<void(std::set<std::string>)> done) override;
  void deliveredIdentifiers(std::function<void(std::vector<std::string>)> done) override;
  void removeDelivered(const std::vector<std::string>& identifiers) override;
  void removePending(const std::vector<std::string>& identifiers) override;
  void add(const PlannedNotification& notification, const std::string& identifier,
           std::function<void(std::exception_ptr)> done) override;
  void addTimer(const std::string& identifier, const std::string& title, Timestamp fireAt,
                std::function<void(std::exception_ptr)> done) override;
  void registerCategories() override;

  // Arms the timer again for the earliest request: after a resume and when the clock jumped.
  void rearm();
  // Listens for the end of a sleep on logind's bus.
  void watchSleep(QDBusConnection systemBus);
  const std::optional<NotificationCategory>& category() const noexcept { return category_; }

 private slots:
  void onActionInvoked(uint id, const QString& key);
  void onNotificationClosed(uint id, uint reason);

 private:
  struct Request {
    std::string title;
    std::optional<std::string> body;
    Timestamp fireAt;
    bool isTimer = false;
  };

  // An asynchronous call; `reply` gets the answer or the error, never at once.
  void call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> reply);
  void fireDue();
  void show(const std::string& identifier, const Request& request);
  void notify(const std::string& identifier, const Request& request, bool withActions);
  void close(std::uint32_t serverId);
  void checkClock();

  QDBusConnection bus_;
  Clock& clock_;
  MainExecutor& main_;
  std::map<std::string, Request> pending_;
  std::map<std::string, std::uint32_t> delivered_;  // ours -> the server's id
  std::set<std::string> showing_;                   // Notify sent, not yet answered
  std::set<std::string> withdrawn_;                 // removed while its Notify was in flight
  std::set<std::uint32_t> answered_;                // an action came; its close is no dismissal
  std::optional<NotificationCategory> category_;
  Timer timer_;
  std::unique_ptr<SleepWatcher> sleep_;
  QTimer clockCheck_;
  Clock::Duration wallOffset_{};
};

}  // namespace kivo
