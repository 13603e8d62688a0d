#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/observation_token.h"
#include "library/property_observers.h"
#include "privacy/note_password_reset.h"
#include "recovery/missing_journal_recovery.h"

namespace kivo {

class AppEnvironment;
class AppLock;
class NoteVault;

// The Privacy tab of the settings: the keyring option, both delays, App Lock, and the emergency
// reset of a forgotten Note Password. Main thread only.
class PrivacySettingsModel final : public std::enable_shared_from_this<PrivacySettingsModel> {
 public:
  enum class Property {
    usesTouchID,
    touchIDError,
    noteRelockDelay,
    appLockDelay,
    appLockMessage,
    status,
    resetError,
    isResetting,
    resetPhrase,
    pendingJournalDiscard,
  };
  using Plan = MissingJournalRecovery::ResetDiscardPlan;

  static constexpr std::chrono::seconds syncQuiesceTimeout{30};

  explicit PrivacySettingsModel(AppEnvironment& environment);
  static std::shared_ptr<PrivacySettingsModel> make(AppEnvironment& environment) {
    return std::make_shared<PrivacySettingsModel>(environment);
  }
  PrivacySettingsModel(const PrivacySettingsModel&) = delete;
  PrivacySettingsModel& operator=(const PrivacySettingsModel&) = delete;

  ObservationToken observe(std::function<void(Property)> observer) {
    return observers_.observe(std::move(observer));
  }

  bool usesTouchID() const noexcept { return usesTouchID_; }
  const std::optional<std::string>& touchIDError() const noexcept { return touchIDError_; }
  std::int64_t noteRelockDelay() const noexcept { return noteRelockDelay_; }
  std::int64_t appLockDelay() const noexcept { return appLockDelay_; }
  const std::optional<std::string>& appLockMessage() const noexcept { return appLockMessage_; }
  const std::optional<NotePasswordResetStatus>& status() const noexcept { return status_; }
  const std::optional<std::string>& resetError() const noexcept { return resetError_; }
  bool isResetting() const noexcept { return isResetting_; }
  const std::string& resetPhrase() const noexcept { return resetPhrase_; }
  const std::shared_ptr<Plan>& pendingJournalDiscard() const noexcept { return pending_; }
  NoteVault& vault() const noexcept { return vault_; }
  AppLock& appLock() const noexcept { return appLock_; }

  void refreshStatus();
  void setUsesTouchID(bool wanted);
  void setAppLockEnabled(bool wanted);
  void setNoteRelockDelay(std::int64_t seconds);
  void setAppLockDelay(std::int64_t seconds);
  void setResetPhrase(std::string phrase);
  void clearPendingJournalDiscard();

  std::vector<std::string> statusMessages() const;
  bool canReset() const;
  // Whether "Reset Note Password…" may be pressed: the status alone allows it.
  bool statusAllowsReset() const;
  // Removes the notes password; `done` gets true only when it was removed. `plan` holds the
  // journal edits the user agreed to discard.
  void resetPassword(std::shared_ptr<Plan> plan, std::function<void(bool)> done);

  static std::string relockDelayLabel(std::int64_t seconds);
  // `discarded`: unsaved edits were already discarded when the reset stopped.
  static std::string resetErrorMessage(const std::exception_ptr& error, bool discarded = false);

  // What the reset does through the environment; tests replace them.
  std::function<void()> flush;
  std::function<void(std::function<void(bool quiet)>)> quiesceSync;
  std::function<void()> resumeSync;
  std::function<std::shared_ptr<Plan>()> prepareJournalDiscard;
  std::function<void(const Plan&)> discardJournals;
  std::function<void()> afterPasswordRemoved;

 private:
  bool refuseFromStatus();
  void setResetError(std::optional<std::string> message);
  void setResetting(bool value);
  void failReset(const std::exception_ptr& error, bool discarded,
                 const std::function<void(bool)>& finish);
  void deleteAndFinish(bool discarded, const std::function<void(bool)>& finish);

  AppEnvironment& environment_;
  NoteVault& vault_;
  AppLock& appLock_;
  bool usesTouchID_ = false;
  std::optional<std::string> touchIDError_;
  std::int64_t noteRelockDelay_ = 0;
  std::int64_t appLockDelay_ = 0;
  std::optional<std::string> appLockMessage_;
  std::optional<NotePasswordResetStatus> status_;
  std::optional<std::string> resetError_;
  bool isResetting_ = false;
  std::string resetPhrase_;
  std::shared_ptr<Plan> pending_;
  PropertyObservers<Property> observers_;
};

}  // namespace kivo
