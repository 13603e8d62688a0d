/*
 * Stands in for the system's notification centre and keeps all its state in memory. Callbacks run
 * at once, inside the call, except for permission answers held back by holdAuthorization. Requests
 * enter pending through add or addTimer, deliver moves them to delivered, and the removing methods
 * share drop. Tests set the public fields to steer it and read them to check what was asked.
 */
#pragma once

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "notifications/notification_center_client.h"

namespace kivo::test {

// A notification centre that keeps what it is handed and can hold back its permission answer.
class FakeNotificationCenter final : public NotificationCenterClient {
 public:
  bool authorized = true;
  // While set, isAuthorized answers only when releaseAuthorization() is called.
  bool holdAuthorization = false;
  std::vector<std::function<void()>> heldAnswers;
  std::set<std::string> pending;
  std::vector<std::string> delivered;
  std::vector<std::pair<std::string, PlannedNotification>> added;
  std::vector<std::string> calls;     // "retractPending:<id>", "removeDelivered:<id>", ...
  std::set<std::string> failingAdds;  // ping ids whose add fails
  int authorizationQuestions = 0;
  int registrations = 0;

  void requestAuthorization(std::function<void(bool)> done) override { done(authorized); }
  void isAuthorized(std::function<void(bool)> done) override {
    ++authorizationQuestions;
    if (!holdAuthorization) return done(authorized);
    // The answer is read at release, so a test can change authorized while the question waits. The
    // closure holds this pointer, so the fake must outlive it.
    heldAnswers.push_back([this, done] { done(authorized); });
  }
  void releaseAuthorization() {
    // The list is moved out first because an answer may ask again. That would append to the vector
    // being walked; now it lands in the emptied list and waits for the next release.
    auto answers = std::move(heldAnswers);
    heldAnswers.clear();
    for (auto& answer : answers) answer();
  }
  void pendingIdentifiers(std::function<void(std::set<std::string>)> done) override {
    done(pending);
  }
  void deliveredIdentifiers(std::function<void(std::vector<std::string>)> done) override {
    done(delivered);
  }
  void removeDelivered(const std::vector<std::string>& ids) override {
    drop("removeDelivered", ids);
  }
  void removePending(const std::vector<std::string>& ids) override { drop("removePending", ids); }
  void retractPending(const std::vector<std::string>& ids) override { drop("retractPending", ids); }
  void retractDelivered(const std::vector<std::string>& ids) override {
    drop("retractDelivered", ids);
  }
  void add(const PlannedNotification& notification, const std::string& identifier,
           std::function<void(std::exception_ptr)> done) override {
    // Recorded before the failure check, so a refused request appears in added but not in pending.
    // The refusal goes by ping id, not by identifier.
    added.emplace_back(identifier, notification);
    if (failingAdds.count(notification.pingId)) {
      return done(std::make_exception_ptr(std::runtime_error("refused")));
    }
    pending.insert(identifier);
    done(nullptr);
  }
  void addTimer(const std::string& identifier, const std::string&, Timestamp,
                std::function<void(std::exception_ptr)> done) override {
    // A timer only becomes pending; it leaves no entry in added.
    pending.insert(identifier);
    done(nullptr);
  }
  void registerCategories() override { ++registrations; }

  // The system shows a pending request.
  void deliver(const std::string& identifier) {
    pending.erase(identifier);
    delivered.push_back(identifier);
  }

 private:
  // Each id is logged even if it was not there to remove. The method name picks the list:
  // "removePending" erases from pending, "retractDelivered" from delivered.
  void drop(const std::string& what, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      calls.push_back(what + ":" + id);
      if (what.find("Pending") != std::string::npos) {
        pending.erase(id);
      } else {
        std::erase(delivered, id);
      }
    }
  }
};

}  // namespace kivo::test
