#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/observation_token.h"
#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "store/settings.h"
#include "vault/handler_list.h"
#include "vault/vault_lifecycle.h"

namespace kivo {

enum class AuthenticationOutcome { success, cancelled, failed, unavailable };

// How the application lock asks the user who they are (the desktop's own authentication).
class AppAuthenticator {
 public:
  virtual ~AppAuthenticator() = default;
  // Whether the user can be asked on this computer now.
  virtual bool canAuthenticate() = 0;
  // Asks with `reason` shown; `done` may be called on any thread.
  virtual void authenticate(const std::string& reason,
                            std::function<void(AuthenticationOutcome)> done) = 0;
  // Ends the request in flight, if any.
  virtual void cancel() = 0;
};

// Hides the whole application until the user authenticates: at launch when turned on, after the
// delay without input or inactive, at once when the session locks or sleeps. Encrypts nothing
// itself. Confined to the main thread.
class AppLock {
 public:
  enum class EnableResult { enabled, disabled, cancelled, unavailable, failed };
  using Handler = std::function<void()>;

  static constexpr const char* unlockReason = "Unlock Kivo Notes";
  static constexpr const char* enableReason = "Turn on App Lock";
  static constexpr const char* disableReason = "Turn off App Lock";
  static constexpr const char* failedNotice =
      "That did not work. Try again with your fingerprint or your password.";
  static constexpr const char* unavailableNotice =
      "This computer cannot confirm who you are right now. Set a login password in the system "
      "settings, then try again.";

  // `idleSeconds`: seconds since the user's last input anywhere in the session. `source` may be
  // null: then nothing observes the system.
  AppLock(Settings settings, AppAuthenticator& authenticator, Clock& clock,
          std::function<double()> idleSeconds, std::function<bool()> isAppActive,
          MainExecutor& main, VaultLifecycleSource* source = nullptr);
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;

  // ---- observable state
  bool isEnabled() const noexcept { return isEnabled_; }
  bool isLocked() const noexcept { return isLocked_; }
  bool isAuthenticating() const noexcept { return isAuthenticating_; }
  const std::optional<std::string>& notice() const noexcept { return notice_; }
  std::int64_t delay() const noexcept { return delay_; }
  std::int64_t generation() const noexcept { return generation_; }
  ObservationToken observe(std::function<void()> onChange) { return observers_.observe(onChange); }

  // Asks the user when locked; `done` gets whether the lock opened.
  void unlock(std::function<void(bool)> done = {});
  // The automatic prompt: once per activation, while locked and in front.
  void promptIfNeeded();
  void setEnabled(bool on, std::function<void(EnableResult)> done);
  // Seconds outside the delay choices are ignored.
  void setDelay(std::int64_t seconds);
  void handle(VaultLifecycleEvent event);
  void lockNow();

  HandlerToken onWillLock(Handler handler);
  HandlerToken onDidLock(Handler handler);
  HandlerToken onDidUnlock(Handler handler);
  HandlerToken onEnabledChange(std::function<void(bool)> handler);
  // Only didLock registrations are removable.
  void removeHandler(HandlerToken token);

 private:
  template <class T>
  void set(T& field, T value);
  void cancelAuthentication();
  void armIdleTimer();
  void idlePass();
  void authenticate(const std::string& reason, std::function<void(AuthenticationOutcome)> done);
  void apply(bool on, const std::function<void(EnableResult)>& done);

  bool isEnabled_ = false;
  bool isLocked_ = false;
  bool isAuthenticating_ = false;
  std::optional<std::string> notice_;
  std::int64_t delay_ = 300;
  std::int64_t generation_ = 0;
  Settings settings_;
  AppAuthenticator& authenticator_;
  Clock& clock_;
  std::function<double()> idleSeconds_;
  std::function<bool()> isAppActive_;
  MainExecutor& main_;
  std::unique_ptr<VaultLifecycleObservation> lifecycleObservation_;
  Timer timer_;
  HandlerList<> didLock_;
  HandlerList<> willLock_;
  HandlerList<> didUnlock_;
  HandlerList<bool> enabledChange_;
  std::int64_t nextHandlerId_ = 0;
  bool autoPrompted_ = false;
  ChangeObservers observers_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kivo
