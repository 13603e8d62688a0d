#pragma once

#include <unicode/calendar.h>
#include <unicode/locid.h>

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/timestamp.h"
#include "reminders/ping_planner.h"

namespace kivo {

// The one category every reminder notification carries, with its two snooze actions.
struct NotificationCategory {
  struct Action {
    std::string identifier;
    std::string title;
    bool operator==(const Action&) const = default;
  };
  std::string identifier;
  std::vector<Action> actions;
  bool operator==(const NotificationCategory&) const = default;

  // "reminder" with "In 1 Hour" and "At " + the local text of 9:00.
  static NotificationCategory reminder(const icu::Locale& locale, const icu::Calendar& calendar);
};

// Responses that are no snooze: the user clicked the notification, or closed it.
inline constexpr std::string_view defaultActionIdentifier = "default";
inline constexpr std::string_view dismissActionIdentifier = "dismiss";

// 9:00 in the locale's short time form ("9:00 AM", "09:00"), formed in the calendar and its
// time zone.
std::string nineOClockText(const icu::Locale& locale, const icu::Calendar& calendar);

// The desktop's notification service, as the reminders see it. Every call is made on the main
// thread; the asynchronous ones answer through their callback, later or at once, on the main
// thread.
class NotificationCenterClient {
 public:
  virtual ~NotificationCenterClient() = default;

  virtual void requestAuthorization(std::function<void(bool)> done) = 0;
  virtual void isAuthorized(std::function<void(bool)> done) = 0;
  virtual void pendingIdentifiers(std::function<void(std::set<std::string>)> done) = 0;
  virtual void deliveredIdentifiers(std::function<void(std::vector<std::string>)> done) = 0;
  virtual void removeDelivered(const std::vector<std::string>& identifiers) = 0;
  virtual void removePending(const std::vector<std::string>& identifiers) = 0;
  // `done` gets the failure, or nullptr once the request is taken.
  virtual void add(const PlannedNotification& notification, const std::string& identifier,
                   std::function<void(std::exception_ptr)> done) = 0;
  virtual void addTimer(const std::string& identifier, const std::string& title, Timestamp fireAt,
                        std::function<void(std::exception_ptr)> done) = 0;
  virtual void retractPending(const std::vector<std::string>& identifiers) {
    removePending(identifiers);
  }
  virtual void retractDelivered(const std::vector<std::string>& identifiers) {
    removeDelivered(identifiers);
  }
  virtual void registerCategories() = 0;
};

// Grants nothing, holds nothing, accepts every request without effect.
class NullNotificationCenter final : public NotificationCenterClient {
 public:
  void requestAuthorization(std::function<void(bool)> done) override { done(false); }
  void isAuthorized(std::function<void(bool)> done) override { done(false); }
  void pendingIdentifiers(std::function<void(std::set<std::string>)> done) override { done({}); }
  void deliveredIdentifiers(std::function<void(std::vector<std::string>)> done) override {
    done({});
  }
  void removeDelivered(const std::vector<std::string>&) override {}
  void removePending(const std::vector<std::string>&) override {}
  void add(const PlannedNotification&, const std::string&,
           std::function<void(std::exception_ptr)> done) override {
    done(nullptr);
  }
  void addTimer(const std::string&, const std::string&, Timestamp,
                std::function<void(std::exception_ptr)> done) override {
    done(nullptr);
  }
  void registerCategories() override {}
};

}  // namespace kivo
