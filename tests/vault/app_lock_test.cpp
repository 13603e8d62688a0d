#include "vault/app_lock.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/main_executor.h"
#include "store/settings.h"
#include "test_support/store_fixture.h"
#include "vault/vault_test_support.h"

namespace kivo::test {
namespace {

using Outcome = AuthenticationOutcome;
using Result = AppLock::EnableResult;

// An authenticator whose requests wait until the test answers them.
class ScriptedAuthenticator final : public AppAuthenticator {
 public:
  bool canAuthenticate() override { return possible; }
  void authenticate(const std::string& reason,
                    std::function<void(AuthenticationOutcome)> done) override {
    reasons.push_back(reason);
    pending = std::move(done);
  }
  void cancel() override { ++cancels; }
  void answer(Outcome outcome) {
    auto done = std::exchange(pending, {});
    ASSERT_TRUE(done);
    done(outcome);
  }

  bool possible = true;
  std::vector<std::string> reasons;
  std::function<void(AuthenticationOutcome)> pending;
  int cancels = 0;
};

class AppLockTest : public StoreTest {
 protected:
  AppLockTest() : settings_(db_) {}

  AppLock& lock() {
    if (!lock_)
      lock_ = std::make_unique<AppLock>(
          settings_, authenticator_, clock_, [this] { return idle_; }, [this] { return active_; },
          main_, &source_);
    return *lock_;
  }
  std::optional<Result> setEnabled(bool on, std::optional<Outcome> answer) {
    std::optional<Result> result;
    lock().setEnabled(on, [&](Result r) { result = r; });
    if (answer) authenticator_.answer(*answer);
    main_.runUntilIdle();
    return result;
  }
  std::int64_t settingRows() { return *scalar<std::int64_t>("SELECT COUNT(*) FROM setting"); }

  Settings settings_;
  ScriptedAuthenticator authenticator_;
  ManualClock clock_;
  ManualMainExecutor main_;
  ManualLifecycleSource source_;
  double idle_ = 0;
  bool active_ = true;
  std::unique_ptr<AppLock> lock_;
};

TEST_F(AppLockTest, IdleTaskSleepsUntilTheDelayCouldHavePassed) {
  ASSERT_EQ(setEnabled(true, Outcome::success), Result::enabled);
  EXPECT_FALSE(lock().isLocked());
  EXPECT_TRUE(settings_.appLockEnabled());

  // Armed at enabling with no idle time: the first wake is at 300 s. Input came meanwhile.
  idle_ = 120;
  clock_.advance(std::chrono::seconds(300));
  main_.runUntilIdle();
  EXPECT_FALSE(lock().isLocked());
  EXPECT_EQ(clock_.scheduledCount(), 1u);
  clock_.advance(std::chrono::seconds(179));
  main_.runUntilIdle();
  EXPECT_FALSE(lock().isLocked());
  idle_ = 300;
  clock_.advance(std::chrono::seconds(1));
  main_.runUntilIdle();
  EXPECT_TRUE(lock().isLocked());
  EXPECT_EQ(clock_.scheduledCount(), 0u);
}

TEST_F(AppLockTest, ADeviceLockDuringThePromptKeepsItLockedWhateverTheAnswer) {
  settings_.setAppLockEnabled(true);
  std::vector<std::string> calls;
  lock().onWillLock([&] { calls.push_back("willLock"); });
  lock().onDidLock([&] { calls.push_back("didLock"); });
  lock().onDidUnlock([&] { calls.push_back("didUnlock"); });
  ASSERT_TRUE(lock().isLocked());

  std::optional<bool> opened;
  lock().unlock([&](bool o) { opened = o; });
  EXPECT_TRUE(lock().isAuthenticating());
  EXPECT_EQ(authenticator_.reasons, std::vector<std::string>{AppLock::unlockReason});
  source_.post(VaultLifecycleEvent::deviceLocked);
  EXPECT_EQ(authenticator_.cancels, 1);
  EXPECT_EQ(lock().generation(), 1);
  authenticator_.answer(Outcome::success);
  main_.runUntilIdle();
  EXPECT_EQ(opened, false);
  EXPECT_TRUE(lock().isLocked());
  EXPECT_FALSE(lock().isAuthenticating());
  EXPECT_TRUE(calls.empty());

  // The next answer counts.
  lock().unlock([&](bool o) { opened = o; });
  authenticator_.answer(Outcome::failed);
  main_.runUntilIdle();
  EXPECT_EQ(lock().notice(), std::optional<std::string>(AppLock::failedNotice));
  lock().unlock([&](bool o) { opened = o; });
  authenticator_.answer(Outcome::success);
  main_.runUntilIdle();
  EXPECT_EQ(opened, true);
  EXPECT_FALSE(lock().isLocked());
  EXPECT_FALSE(lock().notice().has_value());
  source_.post(VaultLifecycleEvent::deviceLocked);
  EXPECT_EQ(calls, (std::vector<std::string>{"didUnlock", "willLock", "didLock"}));
}

TEST_F(AppLockTest, DelaysOutsideTheChoicesAreIgnored) {
  lock();
  const auto rows = settingRows();
  lock().setDelay(120);
  EXPECT_EQ(settingRows(), rows);
  EXPECT_EQ(lock().delay(), 300);
  lock().setDelay(60);
  EXPECT_EQ(settings_.appLockDelay(), 60);
  EXPECT_EQ(lock().delay(), 60);
}

TEST_F(AppLockTest, ResigningStartsTheInactivityTaskUnlessAPromptIsOpen) {
  ASSERT_EQ(setEnabled(true, Outcome::success), Result::enabled);
  source_.post(VaultLifecycleEvent::appResigned);
  EXPECT_EQ(clock_.scheduledCount(), 1u);
  idle_ = 0;  // the inactivity task does not look at input
  clock_.advance(std::chrono::seconds(300));
  main_.runUntilIdle();
  EXPECT_TRUE(lock().isLocked());

  // Active again: one automatic prompt; cancelling it prompts no more until the next activation.
  source_.post(VaultLifecycleEvent::appBecameActive);
  main_.runUntilIdle();
  EXPECT_TRUE(lock().isAuthenticating());
  source_.post(VaultLifecycleEvent::appResigned);
  EXPECT_EQ(clock_.scheduledCount(), 0u);
  authenticator_.answer(Outcome::cancelled);
  main_.runUntilIdle();
  lock().promptIfNeeded();
  EXPECT_FALSE(lock().isAuthenticating());
  EXPECT_EQ(authenticator_.reasons.size(), 2u);

  lock().setDelay(0);
  lock().unlock();
  authenticator_.answer(Outcome::success);
  main_.runUntilIdle();
  source_.post(VaultLifecycleEvent::appResigned);
  EXPECT_TRUE(lock().isLocked());
}

TEST_F(AppLockTest, EnablingFollowsTheAuthenticationOutcome) {
  struct Case {
    const char* name;
    bool on, possible;
    std::optional<Outcome> answer;
    Result expected;
    bool enabledAfter;
  };
  const std::vector<Case> cases{
      {"on, cannot ask", true, false, std::nullopt, Result::unavailable, false},
      {"on, cancelled", true, true, Outcome::cancelled, Result::cancelled, false},
      {"on, unavailable", true, true, Outcome::unavailable, Result::unavailable, false},
      {"on, success", true, true, Outcome::success, Result::enabled, true},
      {"off, failed", false, true, Outcome::failed, Result::failed, true},
      {"off, unavailable", false, true, Outcome::unavailable, Result::disabled, false},
      {"on again", true, true, Outcome::success, Result::enabled, true},
      {"off, cannot ask", false, false, std::nullopt, Result::disabled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authenticator_.possible = c.possible;
    EXPECT_EQ(setEnabled(c.on, c.answer), c.expected);
    EXPECT_EQ(lock().isEnabled(), c.enabledAfter);
    EXPECT_EQ(settings_.appLockEnabled(), c.enabledAfter);
    EXPECT_FALSE(lock().isLocked());
  }
}

}  // namespace
}  // namespace kivo::test
