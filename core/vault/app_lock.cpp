#include "vault/app_lock.h"

#include <algorithm>
#include <chrono>

namespace kivo {

namespace {

Clock::Duration seconds(double value) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

AppLock::AppLock(Settings settings, AppAuthenticator& authenticator, Clock& clock,
                 std::function<double()> idleSeconds, std::function<bool()> isAppActive,
                 MainExecutor& main, VaultLifecycleSource* source)
    : settings_(std::move(settings)),
      authenticator_(authenticator),
      clock_(clock),
      idleSeconds_(std::move(idleSeconds)),
      isAppActive_(std::move(isAppActive)),
      main_(main) {
  isEnabled_ = settings_.appLockEnabled();
  isLocked_ = isEnabled_;
  delay_ = settings_.appLockDelay();
  if (source) {
    lifecycleObservation_ =
        source->observe([this, alive = std::weak_ptr<int>(life_)](VaultLifecycleEvent event) {
          if (alive.lock()) handle(event);
        });
  }
}

template <class T>
void AppLock::set(T& field, T value) {
  if (field == value) return;
  field = std::move(value);
  observers_.notify();
}

void AppLock::authenticate(const std::string& reason,
                           std::function<void(AuthenticationOutcome)> done) {
  set(isAuthenticating_, true);
  const std::int64_t seen = generation_;
  MainExecutor* main = &main_;
  authenticator_.authenticate(reason, [this, main, seen, done, alive = std::weak_ptr<int>(life_)](
                                          AuthenticationOutcome outcome) {
    main->post([this, seen, done, outcome, alive] {
      if (!alive.lock()) return;
      set(isAuthenticating_, false);
      // A lock that engaged meanwhile outranks a late success.
      done(generation_ == seen ? outcome : AuthenticationOutcome::cancelled);
    });
  });
}

void AppLock::unlock(std::function<void(bool)> done) {
  auto finish = [done](bool opened) {
    if (done) done(opened);
  };
  if (!isLocked_ || isAuthenticating_) return finish(false);
  authenticate(unlockReason, [this, finish](AuthenticationOutcome outcome) {
    switch (outcome) {
      case AuthenticationOutcome::success:
        set(notice_, std::optional<std::string>());
        set(isLocked_, false);
        armIdleTimer();
        didUnlock_.run();
        return finish(true);
      case AuthenticationOutcome::cancelled:
        set(notice_, std::optional<std::string>());
        break;
      case AuthenticationOutcome::failed:
        set(notice_, std::optional<std::string>(failedNotice));
        break;
      case AuthenticationOutcome::unavailable:
        set(notice_, std::optional<std::string>(unavailableNotice));
        break;
    }
    finish(false);
  });
}

void AppLock::promptIfNeeded() {
  if (!isLocked_ || autoPrompted_ || isAuthenticating_ || !isAppActive_()) return;
  autoPrompted_ = true;
  unlock();
}

void AppLock::cancelAuthentication() {
  ++generation_;
  observers_.notify();
  authenticator_.cancel();
}

void AppLock::lockNow() {
  if (!isEnabled_) return;
  cancelAuthentication();
  if (isLocked_) return;
  timer_.cancel();
  autoPrompted_ = false;
  set(notice_, std::optional<std::string>());
  willLock_.run();
  set(isLocked_, true);
  didLock_.run();
}

void AppLock::armIdleTimer() {
  if (isEnabled_ && !isLocked_ && delay_ > 0)
    idlePass();
  else
    timer_.cancel();
}

// Locks once `delay` seconds passed without input; otherwise sleeps until they could have.
void AppLock::idlePass() {
  const double remaining = static_cast<double>(delay_) - idleSeconds_();
  if (remaining <= 0) {
    timer_.cancel();
    return lockNow();
  }
  timer_ = clock_.schedule(seconds(remaining), main_, [this] { idlePass(); });
}

void AppLock::handle(VaultLifecycleEvent event) {
  switch (event) {
    case VaultLifecycleEvent::appResigned:
      if (!isEnabled_ || isLocked_ || isAuthenticating_) return;
      if (delay_ < 1) return lockNow();
      // The inactivity task does not look at the idle time.
      timer_ = clock_.schedule(std::chrono::seconds(delay_), main_, [this] {
        timer_.detach();
        lockNow();
      });
      return;
    case VaultLifecycleEvent::appBecameActive:
      timer_.cancel();
      if (isLocked_) {
        autoPrompted_ = false;
        main_.post([this, alive = std::weak_ptr<int>(life_)] {
          if (alive.lock()) promptIfNeeded();
        });
      } else {
        armIdleTimer();
      }
      return;
    case VaultLifecycleEvent::deviceLocked:
      lockNow();
      return;
  }
}

void AppLock::setEnabled(bool on, std::function<void(EnableResult)> done) {
  if (isAuthenticating_ || on == isEnabled_)
    return done(isEnabled_ ? EnableResult::enabled : EnableResult::disabled);
  const bool possible = authenticator_.canAuthenticate();
  if (on) {
    if (!possible) return done(EnableResult::unavailable);
    return authenticate(enableReason, [this, done](AuthenticationOutcome outcome) {
      switch (outcome) {
        case AuthenticationOutcome::success:
          return apply(true, done);
        case AuthenticationOutcome::cancelled:
          return done(EnableResult::cancelled);
        case AuthenticationOutcome::failed:
          return done(EnableResult::failed);
        case AuthenticationOutcome::unavailable:
          return done(EnableResult::unavailable);
      }
    });
  }
  // Turning off cannot be refused by a computer that cannot ask.
  if (!possible) return apply(false, done);
  authenticate(disableReason, [this, done](AuthenticationOutcome outcome) {
    switch (outcome) {
      case AuthenticationOutcome::cancelled:
        return done(EnableResult::cancelled);
      case AuthenticationOutcome::failed:
        return done(EnableResult::failed);
      case AuthenticationOutcome::success:
      case AuthenticationOutcome::unavailable:
        return apply(false, done);
    }
  });
}

void AppLock::apply(bool on, const std::function<void(EnableResult)>& done) {
  settings_.save(SettingKeys::appLockEnabled, on);
  set(isEnabled_, on);
  if (on) {
    armIdleTimer();
  } else {
    timer_.cancel();
    set(isLocked_, false);
  }
  enabledChange_.run(on);
  done(on ? EnableResult::enabled : EnableResult::disabled);
}

void AppLock::setDelay(std::int64_t seconds) {
  const auto& choices = Settings::appLockDelayChoices;
  if (std::find(choices.begin(), choices.end(), seconds) == choices.end()) return;
  settings_.save(SettingKeys::appLockDelay, seconds);
  set(delay_, seconds);
  if (isEnabled_ && !isLocked_ && isAppActive_()) armIdleTimer();
}

HandlerToken AppLock::onWillLock(Handler handler) {
  HandlerToken token{++nextHandlerId_};
  willLock_.add(token, std::move(handler));
  return token;
}

HandlerToken AppLock::onDidLock(Handler handler) {
  HandlerToken token{++nextHandlerId_};
  didLock_.add(token, std::move(handler));
  return token;
}

HandlerToken AppLock::onDidUnlock(Handler handler) {
  HandlerToken token{++nextHandlerId_};
  didUnlock_.add(token, std::move(handler));
  return token;
}

HandlerToken AppLock::onEnabledChange(std::function<void(bool)> handler) {
  HandlerToken token{++nextHandlerId_};
  enabledChange_.add(token, std::move(handler));
  return token;
}

void AppLock::removeHandler(HandlerToken token) { didLock_.remove(token); }

}  // namespace kivo
